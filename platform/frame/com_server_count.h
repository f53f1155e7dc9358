// The process's count of living COM objects and class-object locks.
//
// Every automation object adds itself when it is constructed and removes itself when it is
// destroyed; IClassFactory::LockServer counts as an object too. The COM server object of the
// process installs a hook to learn when the count changes, so that a server started by COM can
// end once its last object is gone.
//
// Thread safety: the count is changed with atomic increments and decrements, so objects may be
// created and destroyed on any thread. The hook is called on the thread that changed the count,
// after the change, with the new count; it must not be replaced while objects are being counted
// on another thread.
#pragma once

#include "platform/com/types.h"

enum class TObjectCountChange { Created, Destroyed };

// Called with the count after every change.
using ComServerCountHook = void (*)(LONG count);

// Adds or removes one counted object and returns the new count. Removing below zero is refused
// (the count stays 0 and the hook is not called): an unbalanced removal is a programming error
// that must not make a later object's creation look like the first one.
LONG CountComServerObject(TObjectCountChange change);

// The current count.
LONG ComServerObjectCount();

// Installs hook (null removes it) and returns the previous one.
ComServerCountHook SetComServerCountHook(ComServerCountHook hook);
