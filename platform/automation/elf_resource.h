// Finds a named section in an ELF file (a program or shared object) by reading its section
// headers, and returns the section's bytes. This is how a program's resource "TYPELIB" 1 is read
// from its file by path: the section name is kTypeLibSection (docs/typelib-format.md).
//
// Only little-endian ELF files (32- or 64-bit) are read. Every header field is checked against
// the file before use, so a damaged or hostile file gives an error, never a read outside it or a
// huge allocation. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/result.h"

inline constexpr char kTypeLibSection[] = ".rsrc.TYPELIB.1";

// The largest section this reader hands out; a type library is a few kilobytes.
inline constexpr uint64_t kMaxResourceSize = 16u << 20;

// True when the bytes start with the ELF magic.
bool LooksLikeElf(const uint8_t* data, size_t size);

// The contents of section `name` of the ELF image held in memory. TYPE_E_CANTLOADLIBRARY when
// the image is damaged or has no such section (the message says which).
Result<std::vector<uint8_t>> ReadElfSection(const uint8_t* data, size_t size, std::string_view name);

// The same for an ELF file on disk; reads only the headers, the section-name table and the one
// section.
Result<std::vector<uint8_t>> ReadElfSectionFromFile(const std::string& path, std::string_view name);
