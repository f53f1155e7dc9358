#include "platform/gui/internal/application_link.h"

namespace gui {

namespace {
// Constant-initialised, so it reads nullptr during static initialisation and exit too.
constinit ApplicationLink* linked = nullptr;
}  // namespace

ApplicationLink* LinkedApplication() noexcept { return linked; }
void SetLinkedApplication(ApplicationLink* link) noexcept { linked = link; }

std::string ApplicationTitle() { return linked ? linked->Title() : std::string(); }
std::string ApplicationExeName() { return linked ? linked->ExeName() : std::string(); }

}  // namespace gui
