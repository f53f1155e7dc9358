// Test support: switches the process to a locale for the lifetime of a scope.
//
// The build compiles the test locales (de_DE.UTF-8 with a decimal comma, de_DE.ISO-8859-1 with
// the Latin-1 character set) into its own tree and passes that directory as VANTORO_LOCPATH;
// the switch points LOCPATH there first (falling back to the directory compiled in as
// VANTORO_TEST_LOCALE_DIR). Both the environment (LC_ALL, which the number format
// reads) and the process locale (setlocale, which the 8-bit text follows) change, and both are
// restored on destruction. Not thread-safe: tests that use it run on one thread.
#pragma once

#include <locale.h>

#include <cstdlib>
#include <optional>
#include <string>

class ScopedLocale {
 public:
  explicit ScopedLocale(const std::string& name) {
    saved_lc_all_ = Get("LC_ALL");
    saved_locpath_ = Get("LOCPATH");
    const char* current = setlocale(LC_ALL, nullptr);
    saved_process_ = current ? current : "C";
    if (const char* dir = LocaleDir()) setenv("LOCPATH", dir, 1);
    setenv("LC_ALL", name.c_str(), 1);
    ok_ = setlocale(LC_ALL, name.c_str()) != nullptr;
  }
  ~ScopedLocale() {
    Restore("LC_ALL", saved_lc_all_);
    Restore("LOCPATH", saved_locpath_);
    setlocale(LC_ALL, saved_process_.c_str());
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  // False when the locale could not be loaded (the build's locales are missing).
  bool ok() const { return ok_; }

 private:
  static const char* LocaleDir() {
    if (const char* dir = std::getenv("VANTORO_LOCPATH")) return dir;
#ifdef VANTORO_TEST_LOCALE_DIR
    return VANTORO_TEST_LOCALE_DIR;
#else
    return nullptr;
#endif
  }
  static std::optional<std::string> Get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void Restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }

  std::optional<std::string> saved_lc_all_;
  std::optional<std::string> saved_locpath_;
  std::string saved_process_;
  bool ok_ = false;
};

// The message a test prints when the build's locales cannot be loaded.
inline constexpr const char* kLocaleMissing =
    "test locale not loadable: build the vantoro_test_locales target (or set VANTORO_LOCPATH to "
    "its output directory)";
