/*
 * Turns control messages and the headers of calls and replies into frame bytes and back. Writers
 * first reserve room for the frame header, then append fields in wire order; FinishFrame fills
 * that header in once the body is complete. BeginCall and BeginReply stop after their own fields,
 * so arguments or results can follow in the same writer. Decoders work on the body without the
 * frame header and must read in the writer's order. Those for whole bodies also refuse leftover
 * bytes, while the two header decoders leave the rest in the reader.
 */
#include "platform/rpc/internal/messages.h"

#include <cstring>

namespace rpc {

namespace {

Error Malformed(const char* what) { return MakeError(RPC_E_INVALID_DATA, std::string("malformed ") + what); }

void WriteErrorInfo(WireWriter* w, const WireErrorInfo& e) {
  w->Guid(e.iid);
  w->WStr(e.source.data(), static_cast<uint32_t>(e.source.size()), false);
  w->WStr(e.description.data(), static_cast<uint32_t>(e.description.size()), false);
  w->WStr(e.helpFile.data(), static_cast<uint32_t>(e.helpFile.size()), false);
  w->U32(e.helpContext);
}

// Must read in WriteErrorInfo's order. The first failure ends the chain and leaves later fields as
// they were. Each text is capped at 1 << 24 = 16,777,216 units, and whether it was null is not
// kept.
bool ReadErrorInfo(WireReader* r, WireErrorInfo* e) {
  bool isNull;
  constexpr size_t kMaxText = 1u << 24;
  return r->Guid(&e->iid) && r->WStr(&e->source, &isNull, kMaxText) && r->WStr(&e->description, &isNull, kMaxText) &&
         r->WStr(&e->helpFile, &isNull, kMaxText) && r->U32(&e->helpContext);
}

WireWriter StartFrame() {
  WireWriter w;
  w.Restart(kFrameHeaderSize);
  return w;
}

}  // namespace

std::vector<uint8_t> FinishFrame(WireWriter* w, FrameKind kind, uint8_t flags) {
  std::vector<uint8_t> bytes = w->Take();
  FinishFrameInPlace(kind, &bytes, flags);
  return bytes;
}

std::vector<uint8_t> EncodeHello(const HelloMessage& m) {
  WireWriter w = StartFrame();
  w.U32(m.magic);
  w.U16(m.version);
  w.Guid(m.apartmentId);
  w.U32(m.processId);
  w.Utf8(m.endpoint);
  return FinishFrame(&w, FrameKind::kHello);
}

Result<HelloMessage> DecodeHello(std::span<const uint8_t> body) {
  WireReader r(body);
  HelloMessage m;
  if (!(r.U32(&m.magic) && r.U16(&m.version) && r.Guid(&m.apartmentId) && r.U32(&m.processId) &&
        r.Utf8(&m.endpoint, kMaxEndpointBytes) && r.AtEnd()))
    return Malformed("HELLO");
  return m;
}

void BeginCall(WireWriter* w, const CallHeader& h) {
  w->Restart(kFrameHeaderSize);
  w->U32(h.callId);
  w->U64(h.objectId);
  w->Guid(h.iid);
  w->U16(h.method);
  const uint16_t quiet = h.noReply ? kCallNoReply : 0;
  // Without a chain the 8-byte id is left out and startsChain is ignored, since DecodeCallHeader
  // refuses the start flag without the chain flag.
  if (h.chain == 0) {
    w->U16(quiet);
    return;
  }
  w->U16(static_cast<uint16_t>(kCallHasChain | (h.startsChain ? kCallStartsChain : 0) | quiet));
  w->U64(h.chain);
}

// Patches a CALL frame that is already encoded; only the size is checked, so the caller must pass
// no other kind. The flags sit 4 + 8 + 16 + 2 = 30 bytes into the body whether or not a chain id
// follows them. The OR keeps the chain bits, and a frame too short to hold flags stays unchanged.
void MarkCallWithoutReply(std::vector<uint8_t>* frame) {
  // The flags follow the call id, the object id, the interface id and the method.
  constexpr size_t kFlagsAt = kFrameHeaderSize + 4 + 8 + 16 + 2;
  if (frame->size() < kFlagsAt + 2) return;
  uint16_t flags = 0;
  std::memcpy(&flags, frame->data() + kFlagsAt, 2);
  flags |= kCallNoReply;
  std::memcpy(frame->data() + kFlagsAt, &flags, 2);
}

void BeginReply(WireWriter* w, const ReplyHeader& h) {
  w->Restart(kFrameHeaderSize);
  w->U32(h.callId);
  w->I32(h.result);
  w->U8(h.errorInfo ? 1 : 0);
  if (h.errorInfo) WriteErrorInfo(w, *h.errorInfo);
}

// Needs a writer begun by BeginReply. The cast keeps the bits of a negative result: -1 is written
// as 0xFFFFFFFF.
void PatchReplyResult(WireWriter* w, int32_t result) {
  // The result follows the frame header and the call id.
  w->PatchU32(kFrameHeaderSize + 4, static_cast<uint32_t>(result));
}

bool DecodeCallHeader(WireReader* r, CallHeader* h) {
  uint16_t flags = 0;
  if (!(r->U32(&h->callId) && r->U64(&h->objectId) && r->Guid(&h->iid) && r->U16(&h->method) && r->U16(&flags)))
    return false;
  // These bytes were readable but their values are not allowed, so the reader is failed
  // explicitly. Call id 0, an unknown bit, or a start flag without a chain is refused.
  if (h->callId == 0 || (flags & ~(kCallHasChain | kCallStartsChain | kCallNoReply)) != 0 ||
      ((flags & kCallStartsChain) && !(flags & kCallHasChain))) {
    r->Fail();
    return false;
  }
  h->chain = 0;
  h->startsChain = (flags & kCallStartsChain) != 0;
  h->noReply = (flags & kCallNoReply) != 0;
  if (flags & kCallHasChain) {
    if (!r->U64(&h->chain) || h->chain == 0) {
      r->Fail();
      return false;
    }
  }
  return true;
}

// With flag 0 errorInfo is left untouched, so pass a fresh header, not one reused from an earlier
// reply.
bool DecodeReplyHeader(WireReader* r, ReplyHeader* h) {
  uint8_t flag = 0;
  if (!(r->U32(&h->callId) && r->I32(&h->result) && r->U8(&flag))) return false;
  if (flag > 1 || h->callId == 0) {
    r->Fail();
    return false;
  }
  if (flag == 1) {
    WireErrorInfo e;
    if (!ReadErrorInfo(r, &e)) return false;
    h->errorInfo = std::move(e);
  }
  return true;
}

// The caller keeps the list between 1 and kMaxReleaseEntries long with nonzero counts;
// DecodeRelease refuses anything else.
std::vector<uint8_t> EncodeRelease(std::span<const ReleaseEntry> entries) {
  WireWriter w = StartFrame();
  w.U32(static_cast<uint32_t>(entries.size()));
  for (const ReleaseEntry& e : entries) {
    w.U64(e.objectId);
    w.U32(e.count);
  }
  return FinishFrame(&w, FrameKind::kRelease);
}

Result<std::vector<ReleaseEntry>> DecodeRelease(std::span<const uint8_t> body) {
  WireReader r(body);
  uint32_t n = 0;
  // Each entry takes 8 + 4 = 12 bytes, so a count of 2 needs exactly 24 more. Checking this before
  // the vector is sized keeps a false count from causing a large allocation, and it is why the
  // reads in the loop need no check of their own.
  if (!r.U32(&n) || n == 0 || n > kMaxReleaseEntries || r.remaining() != static_cast<size_t>(n) * 12)
    return Malformed("RELEASE");
  std::vector<ReleaseEntry> entries(n);
  for (ReleaseEntry& e : entries) {
    r.U64(&e.objectId);
    r.U32(&e.count);
    if (e.count == 0) return Malformed("RELEASE");
  }
  return entries;
}

std::vector<uint8_t> EncodePing(FrameKind kind, uint64_t nonce) {
  WireWriter w = StartFrame();
  w.U64(nonce);
  return FinishFrame(&w, kind);
}

Result<uint64_t> DecodePing(std::span<const uint8_t> body) {
  WireReader r(body);
  uint64_t nonce = 0;
  if (!r.U64(&nonce) || !r.AtEnd()) return Malformed("PING");
  return nonce;
}

std::vector<uint8_t> EncodeGoodbye(const GoodbyeMessage& m) {
  WireWriter w = StartFrame();
  w.I32(m.reason);
  // Cut to the limit DecodeGoodbye reads with, so a long text is shortened instead of the frame
  // being refused.
  w.Utf8(m.text.substr(0, kMaxGoodbyeText));
  return FinishFrame(&w, FrameKind::kGoodbye);
}

Result<GoodbyeMessage> DecodeGoodbye(std::span<const uint8_t> body) {
  WireReader r(body);
  GoodbyeMessage m;
  if (!(r.I32(&m.reason) && r.Utf8(&m.text, kMaxGoodbyeText) && r.AtEnd())) return Malformed("GOODBYE");
  return m;
}

}  // namespace rpc
