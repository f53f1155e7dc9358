#pragma once
// A copy out of a shared file mapping that survives the file being cut short under it. Another
// program may truncate a table (some tools rewrite a file in place); touching a mapped page past
// the new end raises SIGBUS, which would end the whole server. The copy catches that signal on
// its own thread and reports the page gone instead; every other SIGBUS goes where it went before.
#include <cstddef>

namespace db {

// Copies size bytes from a mapping into out; false when the mapped page no longer has a file
// behind it.
bool CopyFromMapping(void* out, const void* mapped, std::size_t size);

}  // namespace db
