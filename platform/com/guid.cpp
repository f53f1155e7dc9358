/*
 * Converts GUIDs to and from their text form, creates random ones and hashes them. Parsing checks
 * the length and punctuation before any digits are read, and the literal form builds on it but
 * aborts where the parser returns nullopt. New GUIDs take 16 kernel random bytes and then have
 * their version and variant bits set.
 */
#include "platform/com/guid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at text[pos]; false on any non-digit.
bool ReadHex(std::string_view text, size_t pos, int digits, uint64_t* out) {
  // There is no bounds check here; the parser's test for 38 characters keeps every position inside
  // text.
  uint64_t value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(text[pos + static_cast<size_t>(i)]);
    if (v < 0) return false;
    value = (value << 4) | static_cast<uint64_t>(v);
  }
  *out = value;
  return true;
}

}  // namespace

std::string GuidToString(const GUID& g) {
  // 38 characters and the terminating null.
  char buf[39];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::optional<GUID> GuidFromString(std::string_view text) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return std::nullopt;
  GUID g{};
  uint64_t v = 0;
  if (!ReadHex(text, 1, 8, &v)) return std::nullopt;
  g.Data1 = static_cast<uint32_t>(v);
  if (!ReadHex(text, 10, 4, &v)) return std::nullopt;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 4, &v)) return std::nullopt;
  g.Data3 = static_cast<uint16_t>(v);
  // Text offsets of the eight Data4 bytes: two before the hyphen at 24, six after it.
  const size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, bytePos[i], 2, &v)) return std::nullopt;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  return g;
}

GUID GuidLiteral(std::string_view text) {
  auto g = GuidFromString(text);
  if (!g) {
    std::fprintf(stderr, "malformed GUID literal: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return *g;
}

void KernelRandomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < size) {
    // One call may deliver fewer bytes than asked, so done records the progress and the device
    // read below resumes from there.
    ssize_t n = ::getrandom(p + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == size) return;
  // A kernel without getrandom still has the device.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && done < size) {
    ssize_t n = ::read(fd, p + done, size - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (!(n < 0 && errno == EINTR)) break;
  }
  if (fd >= 0) ::close(fd);
  if (done == size) return;
  std::fprintf(stderr, "the kernel's random source gives nothing\n");
  std::abort();
}

GUID NewGuid() {
  uint64_t words[2];
  KernelRandomBytes(words, sizeof words);
  uint64_t a = words[0], b = words[1];
  GUID g{};
  g.Data1 = static_cast<uint32_t>(a >> 32);
  g.Data2 = static_cast<uint16_t>(a >> 16);
  // The top four bits become the version: low bits 0xABCD of a give 0x4BCD.
  g.Data3 = static_cast<uint16_t>((a & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(b >> (8 * i));
  // Forces the two top bits to 10, the variant, so 0xFF becomes 0xBF.
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

// Folds in the same fields that equality compares, so equal GUIDs hash alike; the unsigned
// multiplication wraps harmlessly on overflow.
size_t std::hash<GUID>::operator()(const GUID& g) const noexcept {
  uint64_t h = g.Data1;
  h = h * 1000003u ^ g.Data2;
  h = h * 1000003u ^ g.Data3;
  for (uint8_t b : g.Data4) h = h * 1000003u ^ b;
  return static_cast<size_t>(h);
}
