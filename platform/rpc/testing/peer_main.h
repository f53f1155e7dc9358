// The peer side of Peer (peer_process.h): what the main of a peer program shares. A peer prints
// "key value" lines, then "ready", and runs its apartment until standard input closes.
#pragma once

#include <QCoreApplication>
#include <string>

#include "platform/com/unknown.h"

namespace rpc::testing {

// The text form of a marshalled reference to object as iid, or "-" when it cannot be marshalled.
std::string MarshalToText(IUnknown* object, REFIID iid);

// Prints "ready" and runs the event loop until standard input closes (or the process is killed).
void ServeUntilInputCloses(QCoreApplication& app);

}  // namespace rpc::testing
