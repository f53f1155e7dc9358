/*
 * Turns a type library into registry keys, and registry keys back into a file path. Registration
 * copies what it needs out of the library with Describe, builds and checks the full list of keys
 * and values, and then writes them in one Update. Removal and lookup both search through
 * FindLocale, so they follow the same order of locale keys for an LCID. Failures travel as Result
 * errors, and the HRESULT entry points at the end convert strings and pass on the code alone.
 */
#include "platform/registry/type_lib_registration.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "platform/automation/bstr.h"
#include "platform/automation/type_lib.h"
#include "platform/com/com_ptr.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_error.h"

namespace {

struct InterfaceEntry {
  IID iid;
  std::string name;
};

// Holds copies instead of pointers into the library, so it stays usable after the library's
// descriptions have been released.
struct LibraryEntry {
  TLIBATTR attr;
  std::string title;
  std::vector<InterfaceEntry> interfaces;
};

// Takes over a BSTR filled by a description call and gives its text as UTF-8.
std::string TakeText(BSTR text) {
  // The view points into the BSTR, so the text must be copied out before the free.
  std::string out = WideToUtf8(BstrView(text));
  SysFreeString(text);
  return out;
}

Error DescribeError(HRESULT hr, const char* what) {
  return MakeError(hr, std::string("Cannot read the type library's ") + what + ": " + HResultHex(hr));
}

// Lower case without leading zeros: 10 gives "a" and 0x409 gives "409". Version keys and locale
// keys both depend on this one form.
std::string Hex(unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", value);
  return buffer;
}

const char* SysKindName(SYSKIND kind) {
  switch (kind) {
    case SYS_WIN16: return "win16";
    case SYS_MAC: return "mac";
    case SYS_WIN64: return "win64";
    case SYS_WIN32: break;
  }
  return "win32";
}

// A type whose kind cannot be read is passed over, but any other failed call ends the description
// with an error, so a half-read library never reaches the registry.
Result<LibraryEntry> Describe(ITypeLib* library) {
  LibraryEntry entry{};
  TLIBATTR* attr = nullptr;
  if (HRESULT hr = library->GetLibAttr(&attr); FAILED(hr) || !attr) return DescribeError(FAILED(hr) ? hr : E_POINTER, "attributes");
  entry.attr = *attr;
  // The attributes belong to the library and must be given back through it; the copy above is what
  // remains in use.
  library->ReleaseTLibAttr(attr);

  BSTR name = nullptr, doc = nullptr, helpFile = nullptr;
  DWORD helpContext = 0;
  // Index -1 asks about the library itself, not one of its types. On success the caller owns the
  // returned strings, so the unused help file name has to be freed as well.
  if (HRESULT hr = library->GetDocumentation(-1, &name, &doc, &helpContext, &helpFile); FAILED(hr))
    return DescribeError(hr, "name");
  entry.title = TakeText(doc);
  const std::string libraryName = TakeText(name);
  SysFreeString(helpFile);
  if (entry.title.empty()) entry.title = libraryName;

  const UINT count = library->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    TYPEKIND kind;
    if (FAILED(library->GetTypeInfoType(i, &kind)) || (kind != TKIND_DISPATCH && kind != TKIND_INTERFACE)) continue;
    ComPtr<ITypeInfo> info;
    if (HRESULT hr = library->GetTypeInfo(i, info.put()); FAILED(hr) || !info) return DescribeError(FAILED(hr) ? hr : E_POINTER, "types");
    TYPEATTR* typeAttr = nullptr;
    if (HRESULT hr = info->GetTypeAttr(&typeAttr); FAILED(hr) || !typeAttr) return DescribeError(FAILED(hr) ? hr : E_POINTER, "types");
    // The GUID and flags are copied first because typeAttr must not be read after ReleaseTypeAttr.
    const GUID iid = typeAttr->guid;
    const WORD flags = typeAttr->wTypeFlags;
    info->ReleaseTypeAttr(typeAttr);
    // Only interfaces the type library marshaler can carry are registered for it.
    if (kind == TKIND_INTERFACE && !(flags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION))) continue;
    // A dual interface can be listed twice under one IID, as interface and as dispinterface; the
    // first one accepted wins. The check follows the flag filter, so a rejected interface does not
    // hide a later dispinterface with the same IID.
    bool seen = false;
    for (const auto& known : entry.interfaces) seen = seen || known.iid == iid;
    if (seen) continue;
    BSTR typeName = nullptr, typeDoc = nullptr, typeHelpFile = nullptr;
    DWORD typeHelpContext = 0;
    if (HRESULT hr = info->GetDocumentation(MEMBERID_NIL, &typeName, &typeDoc, &typeHelpContext, &typeHelpFile); FAILED(hr))
      return DescribeError(hr, "type names");
    SysFreeString(typeDoc);
    SysFreeString(typeHelpFile);
    entry.interfaces.push_back({iid, TakeText(typeName)});
  }
  return entry;
}

std::string LibraryKey(REFGUID libid) { return "TypeLib\\" + GuidToString(libid); }

// The candidates for a locale's key, best first.
std::vector<std::string> LocaleKeys(LCID lcid) {
  // The low ten bits of an LCID are its primary language: 0x409 gives "409", "9", "0", while 0
  // gives just "0".
  std::vector<std::string> keys{Hex(lcid)};
  const LCID primary = lcid & 0x3FF;
  if (primary != lcid) keys.push_back(Hex(primary));
  if (lcid != 0) keys.push_back("0");
  return keys;
}

// The locale child of a version key that holds the target, or nullptr.
KeyNode* FindLocale(KeyNode& version, LCID lcid, const char* target) {
  // A locale key without the wanted target is passed over, so a "409" that holds only win64 does
  // not hide a win32 under "0".
  for (const auto& key : LocaleKeys(lcid))
    if (KeyNode* locale = version.FindChild(key); locale && locale->FindChild(target)) return locale;
  return nullptr;
}

// The cast only lends the search to const trees: it changes nothing, and the result is const
// again.
const KeyNode* FindLocale(const KeyNode& version, LCID lcid, const char* target) {
  return FindLocale(const_cast<KeyNode&>(version), lcid, target);
}

// Tells locale keys from their siblings under a version: "0" and "409" pass, "FLAGS" and "HELPDIR"
// contain letters that are not hexadecimal. Eight digits are enough for a 32-bit LCID.
bool IsLocaleKey(const std::string& name) {
  if (name.empty() || name.size() > 8) return false;
  for (char c : name)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "1.a" gives 1 and 10. One to four digits on each side keep both numbers within a WORD and stoul
// clear of overflow, and the digit check also rejects signs and a second dot. The outputs are set
// only on success.
bool ParseVersion(const std::string& text, unsigned* major, unsigned* minor) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot > 4 || text.size() - dot - 1 == 0 || text.size() - dot - 1 > 4) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != dot && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  *major = static_cast<unsigned>(std::stoul(text.substr(0, dot), nullptr, 16));
  *minor = static_cast<unsigned>(std::stoul(text.substr(dot + 1), nullptr, 16));
  return true;
}

// A key that still has a value or a child stays, and a missing key is no error.
void RemoveIfEmpty(KeyTree& tree, const KeyPath& path) {
  const KeyNode* node = tree.Find(path);
  if (node && !node->has_children() && !node->value()) (void)tree.Delete(path, DeleteMode::kLeafOnly);
}

Error NotRegistered(REFGUID libid, WORD major, WORD minor) {
  return RegistryError(TYPE_E_LIBNOTREGISTERED, GuidToString(libid) + " " + TypeLibVersionText(major, minor));
}

}  // namespace

std::string TypeLibVersionText(WORD major, WORD minor) { return Hex(major) + "." + Hex(minor); }

Result<void> RegisterTypeLibrary(ITypeLib* library, const std::string& path, const std::optional<std::string>& helpDir) {
  if (!library) return MakeError(E_INVALIDARG, "No type library to register");
  if (path.empty() || path.front() != '/')
    return MakeError(E_INVALIDARG, "A type library is registered by its full path, not \"" + path + "\"");
  auto described = Describe(library);
  if (!described) return described.error();
  const LibraryEntry& lib = described.value();
  auto registry = Registry::ForUser();
  if (!registry) return registry.error();

  const std::string version = TypeLibVersionText(lib.attr.wMajorVerNum, lib.attr.wMinorVerNum);
  const std::string libid = GuidToString(lib.attr.guid);
  const std::string versionKey = LibraryKey(lib.attr.guid) + "\\" + version;
  struct Entry {
    std::string key, value;
  };
  std::vector<Entry> entries{
      {versionKey, lib.title},
      {versionKey + "\\0\\" + SysKindName(lib.attr.syskind), path},
      {versionKey + "\\FLAGS", std::to_string(lib.attr.wLibFlags)},
  };
  if (helpDir) entries.push_back({versionKey + "\\HELPDIR", *helpDir});
  for (const auto& itf : lib.interfaces) {
    const std::string key = "Interface\\" + GuidToString(itf.iid);
    entries.push_back({key, itf.name});
    entries.push_back({key + "\\ProxyStubClsid32", GuidToString(CLSID_PSOAInterface)});
    entries.push_back({key + "\\TypeLib", libid});
    entries.push_back({key + "\\TypeLib\\Version", version});
  }
  // Every key is parsed and every value size checked before Update starts, so bad input is
  // reported without opening a change of the store.
  std::vector<std::pair<KeyPath, std::string>> parsed;
  for (auto& entry : entries) {
    auto keyPath = ParseKeyPath(entry.key);
    if (!keyPath) return keyPath.error();
    if (entry.value.size() > kMaxRegistryValueSize) return MakeError(E_INVALIDARG, "Registry value too large: " + entry.key);
    parsed.emplace_back(std::move(keyPath).value(), std::move(entry.value));
  }
  return registry.value().Update([&](KeyTree& tree) -> Result<void> {
    for (const auto& [keyPath, value] : parsed) tree.Create(keyPath).set_value(value);
    return {};
  });
}

Result<void> UnregisterTypeLibrary(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  auto registry = Registry::ForUser();
  if (!registry) return registry.error();
  // Nothing registered means nothing to write: check before Update creates the directory.
  auto exists = registry.value().KeyExists(LibraryKey(libid) + "\\" + TypeLibVersionText(major, minor));
  if (!exists) return exists.error();
  if (!exists.value()) return NotRegistered(libid, major, minor);

  const std::string version = TypeLibVersionText(major, minor);
  const KeyPath libraryPath{"TypeLib", GuidToString(libid)};
  KeyPath versionPath = libraryPath;
  versionPath.push_back(version);
  return registry.value().Update([&](KeyTree& tree) -> Result<void> {
    // The check above covered only the version key and ran outside this change, so the version is
    // looked up again here together with its locale and target.
    KeyNode* versionNode = tree.Find(versionPath);
    KeyNode* locale = versionNode ? FindLocale(*versionNode, lcid, SysKindName(syskind)) : nullptr;
    if (!locale) return NotRegistered(libid, major, minor);
    locale->RemoveChild(SysKindName(syskind));
    if (!locale->has_children()) versionNode->RemoveChild(locale->name());

    // Any locale key still present means another registration of this version, which also needs
    // its FLAGS and Interface keys. A remaining win64 under "0" is enough to stop here.
    bool otherLocales = false;
    for (const KeyNode* child : versionNode->children()) otherLocales = otherLocales || IsLocaleKey(child->name());
    if (otherLocales) return {};

    (void)tree.Delete(versionPath, DeleteMode::kSubtree);
    if (KeyNode* interfaces = tree.Find({"Interface"})) {
      // Names are collected first so that no child is removed while the children are being walked.
      std::vector<std::string> owned;
      for (const KeyNode* itf : interfaces->children()) {
        const KeyNode* typeLib = itf->FindChild("TypeLib");
        if (!typeLib || !typeLib->value()) continue;
        const auto registeredLibid = GuidFromString(*typeLib->value());
        const KeyNode* registeredVersion = typeLib->FindChild("Version");
        if (!registeredLibid || !(*registeredLibid == libid)) continue;
        // An interface whose TypeLib key has no version value counts as belonging to this one;
        // only a different version spares it.
        if (registeredVersion && registeredVersion->value() && *registeredVersion->value() != version) continue;
        owned.push_back(itf->name());
      }
      for (const auto& name : owned) interfaces->RemoveChild(name);
    }
    // The library key goes before its parent, because TypeLib can count as empty only once its
    // last library is gone.
    RemoveIfEmpty(tree, libraryPath);
    RemoveIfEmpty(tree, {"TypeLib"});
    RemoveIfEmpty(tree, {"Interface"});
    return {};
  });
}

Result<std::string> RegisteredTypeLibraryPath(REFGUID libid, WORD major, WORD minor, LCID lcid) {
  auto registry = Registry::ForUser();
  if (!registry) return registry.error();
  auto tree = registry.value().Read();
  if (!tree) return tree.error();
  const KeyNode* library = tree.value().Find({"TypeLib", GuidToString(libid)});
  if (!library) return NotRegistered(libid, major, minor);

  // Newest minor version first; one whose file entry is missing is passed over.
  std::vector<std::pair<unsigned, const KeyNode*>> candidates;
  // Versions compare as numbers, not text: "1.10" is minor 16 and beats "1.a", which is minor 10.
  // Names that do not parse are ignored.
  for (const KeyNode* child : library->children()) {
    unsigned childMajor, childMinor;
    if (ParseVersion(child->name(), &childMajor, &childMinor) && childMajor == major && childMinor >= minor)
      candidates.emplace_back(childMinor, child);
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Version outranks target, so a win64 file of a newer minor wins over a win32 file of an older
  // one. FindLocale returns only a locale that has the target, hence file is not null, though its
  // value may be absent or empty.
  for (const auto& [childMinor, version] : candidates) {
    for (const char* target : {"win32", "win64"}) {
      if (const KeyNode* locale = FindLocale(*version, lcid, target)) {
        const KeyNode* file = locale->FindChild(target);
        if (file->value() && !file->value()->empty()) return *file->value();
      }
    }
  }
  return NotRegistered(libid, major, minor);
}

// The Win32-style entry points.

HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  // A null help directory writes no HELPDIR key, whereas an empty string is passed on as a value.
  if (!ptlib || !szFullPath) return E_INVALIDARG;
  std::optional<std::string> helpDir;
  if (szHelpDir) helpDir = WideToUtf8(szHelpDir);
  return RegisterTypeLibrary(ptlib, WideToUtf8(szFullPath), helpDir).code();
}

HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  return UnregisterTypeLibrary(libID, wVerMajor, wVerMinor, lcid, syskind).code();
}

// The output is cleared before the lookup, so a caller sees null when nothing is registered.
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  auto path = RegisteredTypeLibraryPath(rguid, wVerMajor, wVerMinor, lcid);
  if (!path) return path.code();
  return LoadTypeLibFromPath(path.value(), pptlib);
}
