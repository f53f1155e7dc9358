/*
 * Joins two transport ends in one process through a shared link state and carries bytes between
 * them with zero-delay timers. A receiver is therefore called from the event loop and not from
 * inside Send, and nothing arrives until the loop runs. Chunks are logged when they are handed
 * over, before delivery, and a test can drop, hold or inject them.
 */
#include "platform/rpc/testing/fake_transport.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "platform/rpc/internal/frame.h"

namespace rpc::testing {

// Owned jointly by both ends. The pointers in ends do not own; each transport clears its own when
// destroyed, which is how queued work learns that an end is gone.
struct FakeLinkState {
  FakeTransport* ends[2] = {nullptr, nullptr};
  bool open = true;
  std::vector<std::string> dump;
};

namespace {
bool g_printing = false;
}

void FakeTransport::SetPrinting(bool print) { g_printing = print; }

std::pair<std::unique_ptr<FakeTransport>, std::unique_ptr<FakeTransport>> FakeTransport::CreatePair() {
  auto link = std::make_shared<FakeLinkState>();
  std::unique_ptr<FakeTransport> a(new FakeTransport(link, 0, "a"));
  std::unique_ptr<FakeTransport> b(new FakeTransport(link, 1, "b"));
  link->ends[0] = a.get();
  link->ends[1] = b.get();
  return {std::move(a), std::move(b)};
}

FakeTransport::FakeTransport(std::shared_ptr<FakeLinkState> link, int side, std::string name)
    : link_(std::move(link)), side_(side), name_(std::move(name)) {}

FakeTransport::~FakeTransport() {
  // Cleared here because Close returns early on a link already closed and would leave it set.
  client_ = nullptr;
  Close();
  link_->ends[side_] = nullptr;
}

bool FakeTransport::IsOpen() const { return link_->open; }

void FakeTransport::Log(const std::vector<uint8_t>& bytes, const char* note) {
  // Describe each whole frame in the chunk; a chunk that is not frame-aligned is shown as bytes.
  size_t at = 0;
  std::string peer = side_ == 0 ? "b" : "a";
  while (at < bytes.size()) {
    std::string line = name_ + ">" + peer + " ";
    if (bytes.size() - at >= kFrameHeaderSize) {
      // The length is little-endian and leaves out the header: 2C 01 00 00 is 300, so the next
      // frame starts kFrameHeaderSize + 300 bytes on. A frame cut short moves past the end and
      // stops the loop.
      uint32_t length = static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
                        (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
      uint8_t kind = bytes[at + 4];
      line += (kind >= 1 && kind <= 7) ? FrameKindName(static_cast<FrameKind>(kind)) : "?";
      line += " " + std::to_string(length) + " bytes";
      at += kFrameHeaderSize + length;
    } else {
      line += "raw " + std::to_string(bytes.size() - at) + " bytes";
      at = bytes.size();
    }
    if (note) line += std::string(" ") + note;
    if (g_printing) std::fprintf(stderr, "%s\n", line.c_str());
    log_.push_back(line);
    // Both ends append to this list, so Dump shows the two directions interleaved in the order
    // they were logged.
    link_->dump.push_back(line);
  }
}

const std::vector<std::string>& FakeTransport::log() const { return log_; }

std::string FakeTransport::Dump() const {
  std::string out;
  for (const std::string& line : link_->dump) out += line + "\n";
  return out;
}

HRESULT FakeTransport::Send(std::vector<uint8_t> bytes) {
  if (!link_->open) return RPC_E_DISCONNECTED;
  // Dropped and held chunks are counted too and also return S_OK, so the sender cannot tell them
  // from delivered ones.
  ++sends_;
  if (dropping_) {
    Log(bytes, "(dropped)");
    return S_OK;
  }
  if (blocking_) {
    Log(bytes, "(held)");
    held_.push_back(std::move(bytes));
    return S_OK;
  }
  Log(bytes, nullptr);
  Deliver(std::move(bytes));
  return S_OK;
}

// Goes around dropping and blocking and is not counted as a send, so a test can put bytes on the
// link whatever the mode.
void FakeTransport::InjectToPeer(std::vector<uint8_t> bytes) {
  Log(bytes, "(injected)");
  Deliver(std::move(bytes));
}

void FakeTransport::Deliver(std::vector<uint8_t> bytes) {
  // A weak pointer keeps a queued delivery from holding the link alive after both ends are gone.
  std::weak_ptr<FakeLinkState> weak = link_;
  int target = 1 - side_;
  QTimer::singleShot(0, QCoreApplication::instance(), [weak, target, bytes = std::move(bytes)] {
    auto link = weak.lock();
    // Tested at delivery time, so chunks still queued when either end closes are discarded.
    if (!link || !link->open) return;
    FakeTransport* peer = link->ends[target];
    if (peer && peer->client_) peer->client_->OnTransportBytes(bytes);
  });
}

void FakeTransport::SetBlocking(bool block) {
  blocking_ = block;
  if (!block) {
    // Held chunks are queued in the order they were sent, and before any chunk sent after this
    // call.
    std::vector<std::vector<uint8_t>> held = std::move(held_);
    held_.clear();
    for (auto& bytes : held) Deliver(std::move(bytes));
  }
}

// The end that closes is not told; only the peer's client hears of it. A second call from either
// end does nothing.
void FakeTransport::Close() {
  if (!link_->open) return;
  link_->open = false;
  client_ = nullptr;
  // The peer learns of the end through the event loop, as from a socket.
  std::weak_ptr<FakeLinkState> weak = link_;
  int target = 1 - side_;
  QTimer::singleShot(0, QCoreApplication::instance(), [weak, target] {
    auto link = weak.lock();
    if (!link) return;
    FakeTransport* peer = link->ends[target];
    if (peer && peer->client_) {
      TransportClient* client = peer->client_;
      // Cleared before the call, so the client hears of the end once, even if it calls back into
      // the transport.
      peer->client_ = nullptr;
      client->OnTransportClosed(RPC_E_DISCONNECTED);
    }
  });
}

void FakeTransport::Cut() {
  if (!link_->open) return;
  // Close clears client_, so it is saved first for the notice to this side.
  TransportClient* mine = client_;
  Close();
  // A cut link ends for both sides.
  if (mine) {
    QTimer::singleShot(0, QCoreApplication::instance(), [mine, weak = std::weak_ptr<FakeLinkState>(link_), side = side_] {
      auto link = weak.lock();
      // An empty end means this transport was destroyed before the timer ran, and its client is
      // then left alone.
      if (link && link->ends[side]) mine->OnTransportClosed(RPC_E_DISCONNECTED);
    });
  }
}

}  // namespace rpc::testing
