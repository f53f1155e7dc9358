// The activation service's settings.
//
// Read once when the service starts, from $XDG_CONFIG_HOME/vantoro/activation.conf
// ($HOME/.config when XDG_CONFIG_HOME is unset or not absolute), in the form every settings file
// has (platform/settings/settings_file.h) with no sections, then from the environment, which wins:
//
//   launch-timeout-ms  VANTORO_LAUNCH_TIMEOUT_MS  how long a started server has to register its
//                                                 class object (default 30000)
//   restart-grace-ms   VANTORO_RESTART_GRACE_MS   after a restart, how long requests wait for the
//                                                 processes that had registrations to come back
//                                                 (default 5000)
//
// Values are whole milliseconds from 1 to 3600000. Anything else is an error that names the file
// and line or the variable; the service refuses to start with it rather than run with a setting
// nobody meant.
//
// Not API: internal to platform/activation.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/result.h"

namespace activation::service {

struct ActivationSettings {
  int launchTimeoutMs = 30000;
  int restartGraceMs = 5000;
};

// Applies the text of a settings file to settings; origin names it in messages.
Result<ActivationSettings> ParseActivationSettings(std::string_view text, const std::string& origin,
                                                   ActivationSettings settings = {});
// The file (when it exists) and then the environment.
Result<ActivationSettings> LoadActivationSettings();
// Where the file is looked for.
std::string ActivationSettingsFile();

}  // namespace activation::service
