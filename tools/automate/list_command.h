#pragma once

#include "tools/automate/environment.h"

// automate list: the classes registered for this user, whether a running server offers each and
// whether an object of it is in the running object table. Starts nothing.
int RunListCommand(Environment& env);
