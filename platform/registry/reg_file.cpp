/*
 * Turns a key tree into the registry file's text and back. Formatting walks the tree depth first
 * with one shared path that grows and shrinks along the way, escaping each value as it is written.
 * Parsing goes line by line, remembers the key of the last header as the owner of a following
 * value, and stops at the first damaged line. The escaping and unescaping functions must change
 * together, because a value written by one has to be accepted by the other.
 */
#include "platform/registry/reg_file.h"

#include "platform/registry/utf8.h"

using registry_internal::DecodeUtf8;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Returns -1 for anything that is not a digit. Lower case is accepted on reading, though the
// writer emits upper case.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHeader(std::string& out, const KeyPath& path) {
  out += '[';
  out += kClassesRootName;
  for (const auto& name : path) {
    out += '\\';
    out += name;
  }
  out += "]\n";
}

// path must already name node on entry and is the same again on return, since each push is matched
// by a pop. A key with an empty value gets an @="" line, a key without a value gets none, and so
// the two stay distinct in the file.
void AppendKey(std::string& out, const KeyNode& node, KeyPath& path) {
  out += '\n';
  AppendHeader(out, path);
  if (node.value()) {
    out += "@=\"";
    out += EscapeRegString(*node.value());
    out += "\"\n";
  }
  for (const KeyNode* child : node.children()) {
    path.push_back(child->name());
    AppendKey(out, *child, path);
    path.pop_back();
  }
}

Error LineError(size_t line, const std::string& what) {
  return MakeError(REGDB_E_READREGDB, "Registry file is damaged: line " + std::to_string(line) + ": " + what);
}

}  // namespace

std::string EscapeRegString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  size_t pos = 0;
  while (pos < bytes.size()) {
    const auto plain = static_cast<unsigned char>(bytes[pos]);
    if (plain >= 0x20 && plain < 0x7F && plain != '\\' && plain != '"') {
      out += static_cast<char>(plain);
      ++pos;
      continue;
    }
    const size_t start = pos;
    const auto cp = DecodeUtf8(bytes, pos);
    // Only one byte is consumed on a failed decode, and decoding starts again at the next one. ED
    // A0 80 therefore becomes three separate escapes. This relies on DecodeUtf8 leaving pos alone
    // when it fails.
    if (!cp) {
      const auto b = static_cast<unsigned char>(bytes[pos++]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    switch (*cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // These code points fit in one byte, so two digits are enough: 0x1F gives 1 and F.
        if (*cp < 0x20 || *cp == 0x7F) {
          out += "\\x";
          out += kHex[*cp >> 4];
          out += kHex[*cp & 0xF];
        } else {
          // Valid multi-byte text is copied as its original bytes, from start to where the decoder
          // stopped.
          out.append(bytes.substr(start, pos - start));
        }
    }
  }
  return out;
}

Result<std::string> UnescapeRegString(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  size_t pos = 0;
  while (pos < escaped.size()) {
    const char c = escaped[pos];
    if (c == '\\') {
      if (pos + 1 >= escaped.size()) return MakeError(E_INVALIDARG, "backslash at the end of a string");
      const char e = escaped[pos + 1];
      pos += 2;
      switch (e) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x': {
          // pos is already past the x. A digit missing at the end of the text counts as -1, so \x4
          // is refused instead of being read beyond the end.
          const int hi = pos < escaped.size() ? HexDigit(escaped[pos]) : -1;
          const int lo = pos + 1 < escaped.size() ? HexDigit(escaped[pos + 1]) : -1;
          if (hi < 0 || lo < 0) return MakeError(E_INVALIDARG, "\\x needs two hexadecimal digits");
          out += static_cast<char>(hi * 16 + lo);
          pos += 2;
          break;
        }
        default:
          return MakeError(E_INVALIDARG, std::string("unknown escape \\") + (static_cast<unsigned char>(e) < 0x20 ? '?' : e));
      }
      continue;
    }
    // The parser has already taken off the outer quotes, so a quote left here without a backslash
    // cannot come from the writer.
    if (c == '"') return MakeError(E_INVALIDARG, "unescaped quote inside a string");
    if (c >= 0x20 && c < 0x7F) {
      out += c;
      ++pos;
      continue;
    }
    const size_t start = pos;
    const auto cp = DecodeUtf8(escaped, pos);
    if (!cp) return MakeError(E_INVALIDARG, "text is not valid UTF-8");
    // ASCII control characters fail the printable test above and arrive here, a raw tab included;
    // they are accepted only in escaped form.
    if (*cp < 0x20 || *cp == 0x7F) return MakeError(E_INVALIDARG, "raw control character inside a string");
    out.append(escaped.substr(start, pos - start));
  }
  return out;
}

std::string FormatRegistryText(const KeyTree& tree) { return FormatRegistrySubtree(tree.root(), {}); }

std::string FormatRegistrySubtree(const KeyNode& node, const KeyPath& path) {
  std::string out(kRegistryFileSignature);
  out += '\n';
  KeyPath walk = path;
  // The root gets no header of its own, so each of its children starts a fresh one-name path. For
  // any other key the headers carry the full path, but no separate headers are written for its
  // parents.
  if (path.empty()) {
    for (const KeyNode* child : node.children()) {
      walk.assign(1, child->name());
      AppendKey(out, *child, walk);
    }
  } else {
    AppendKey(out, node, walk);
  }
  return out;
}

Result<KeyTree> ParseRegistryText(std::string_view text) {
  // A byte-order mark is tolerated in front of the signature, for files saved by editors.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  KeyTree tree;
  KeyNode* current = nullptr;
  bool signed_ = false;
  size_t lineNumber = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack a newline; pos then lands one past the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (!signed_) {
      if (line != kRegistryFileSignature)
        return LineError(lineNumber, "expected \"" + std::string(kRegistryFileSignature) + "\"");
      signed_ = true;
      continue;
    }
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // Only the outermost brackets count, so a name may itself contain ].
      if (line.size() < 2 || line.back() != ']') return LineError(lineNumber, "key header without closing ]");
      const std::string_view inner = line.substr(1, line.size() - 2);
      const std::string_view stripped = StripRootPrefix(inner);
      // An unchanged length means no root prefix was removed. The second test insists on the full
      // root name, so [HKCR\a] is refused.
      if (stripped.size() == inner.size() || !KeyNamesEqual(inner.substr(0, kClassesRootName.size()), kClassesRootName))
        return LineError(lineNumber, "key header does not start with HKEY_CLASSES_ROOT");
      auto path = ParseKeyPath(stripped);
      if (!path) return LineError(lineNumber, path.error().message);
      current = &tree.Create(path.value());
      continue;
    }
    if (line.substr(0, 2) == "@=") {
      // A header naming just the root is accepted, but a value under it is not.
      if (!current || current == &tree.root()) return LineError(lineNumber, "value outside a key");
      if (current->value()) return LineError(lineNumber, "second default value for one key");
      const std::string_view quoted = line.substr(2);
      // The length test comes first because a lone quote would pass as both the opening and the
      // closing one.
      if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        return LineError(lineNumber, "value is not a quoted string");
      auto value = UnescapeRegString(quoted.substr(1, quoted.size() - 2));
      if (!value) return LineError(lineNumber, value.error().message);
      current->set_value(std::move(value).value());
      continue;
    }
    if (line.front() == '"') return LineError(lineNumber, "named values are not supported");
    return LineError(lineNumber, "unrecognised line");
  }
  if (!signed_) return LineError(1, "expected \"" + std::string(kRegistryFileSignature) + "\"");
  return tree;
}
