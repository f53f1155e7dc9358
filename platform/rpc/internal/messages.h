// The messages of the wire protocol and their encodings (docs/wire-protocol.md, "Message kinds").
// Encoders give whole frames; decoders take a frame body and fail, never crash, on bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/result.h"
#include "platform/rpc/internal/frame.h"
#include "platform/rpc/internal/wire_buffer.h"

namespace rpc {

inline constexpr uint32_t kHelloMagic = 0x43505256;  // "VRPC"
inline constexpr uint16_t kProtocolVersion = 1;
inline constexpr size_t kMaxEndpointBytes = 1024;
inline constexpr size_t kMaxGoodbyeText = 1024;
inline constexpr uint32_t kMaxReleaseEntries = 4096;
// The nonce of the PING an apartment that knows call chains sends right after its HELLO.
inline constexpr uint64_t kChainsNonce = 0x534E49414843;  // "CHAINS"
// The nonce of the PING an apartment sends right after its HELLO when it takes CALLs that want
// no reply (kCallNoReply).
inline constexpr uint64_t kQuietCallsNonce = 0x5445495551;  // "QUIET"
// CALL flags.
inline constexpr uint16_t kCallHasChain = 0x1;
inline constexpr uint16_t kCallStartsChain = 0x2;
// The caller does not wait for this call: it is served, and no REPLY is sent. Sent only to a peer
// that announced kQuietCallsNonce.
inline constexpr uint16_t kCallNoReply = 0x8;

// Method numbers of the calls on IUnknown's interface id.
inline constexpr uint16_t kMethodRemQueryInterface = 0;
inline constexpr uint16_t kMethodRemAddRef = 1;
inline constexpr uint16_t kMethodRemGetTypeLib = 256;

struct HelloMessage {
  uint32_t magic = kHelloMagic;
  uint16_t version = kProtocolVersion;
  GUID apartmentId = GUID_NULL;
  uint32_t processId = 0;
  std::string endpoint;
};

struct CallHeader {
  uint32_t callId = 0;
  uint64_t objectId = 0;
  IID iid = GUID_NULL;
  uint16_t method = 0;
  // The call's chain (docs/wire-protocol.md, "Call chains"); 0 when the CALL carries none.
  uint64_t chain = 0;
  bool startsChain = false;
  bool noReply = false;
};

// Error information as it travels: UTF-16 texts, so nothing depends on either side's locale.
struct WireErrorInfo {
  GUID iid = GUID_NULL;
  std::u16string source;
  std::u16string description;
  std::u16string helpFile;
  uint32_t helpContext = 0;
};

struct ReplyHeader {
  uint32_t callId = 0;
  int32_t result = 0;
  std::optional<WireErrorInfo> errorInfo;
};

struct ReleaseEntry {
  uint64_t objectId = 0;
  uint32_t count = 0;
};

struct GoodbyeMessage {
  int32_t reason = 0;
  std::string text;
};

std::vector<uint8_t> EncodeHello(const HelloMessage& m);
Result<HelloMessage> DecodeHello(std::span<const uint8_t> body);

// A CALL or REPLY is built in a writer: Begin* leaves room for the frame header and writes the
// fixed fields; the caller appends the value list; Finish* completes the frame.
void BeginCall(WireWriter* w, const CallHeader& h);
// Sets kCallNoReply in a finished CALL frame.
void MarkCallWithoutReply(std::vector<uint8_t>* frame);
void BeginReply(WireWriter* w, const ReplyHeader& h);
// Sets the result of a REPLY begun without error information (results are written straight
// after the header, before the result is known).
void PatchReplyResult(WireWriter* w, int32_t result);
std::vector<uint8_t> FinishFrame(WireWriter* w, FrameKind kind, uint8_t flags = 0);
// Decoders leave the reader at the value list.
bool DecodeCallHeader(WireReader* r, CallHeader* h);
bool DecodeReplyHeader(WireReader* r, ReplyHeader* h);

std::vector<uint8_t> EncodeRelease(std::span<const ReleaseEntry> entries);
Result<std::vector<ReleaseEntry>> DecodeRelease(std::span<const uint8_t> body);

std::vector<uint8_t> EncodePing(FrameKind kind, uint64_t nonce);
Result<uint64_t> DecodePing(std::span<const uint8_t> body);

std::vector<uint8_t> EncodeGoodbye(const GoodbyeMessage& m);
Result<GoodbyeMessage> DecodeGoodbye(std::span<const uint8_t> body);

}  // namespace rpc
