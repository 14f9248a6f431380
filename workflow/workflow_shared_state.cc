/*
 * Turns the shared record and the window record into Base64 texts and back. Sending lays the
 * fields out at fixed offsets in a byte array and encodes that; parsing decodes the text, checks
 * its exact size and spelling, then rebuilds the struct. A shared record must also pass a
 * plausibility check before it is handed out. Numbers are written byte by byte, so the layout
 * depends neither on struct padding nor on the byte order of the machine.
 */
#include "workflow/workflow_shared_state.h"

#include <bit>
#include <cstring>
#include <memory>

#include "foundation/shared_constants.h"
#include "foundation/string_utils.h"

namespace {

// Field offsets of the shared record.
constexpr std::size_t kStateOffset = 0;
constexpr std::size_t kUIActionOffset = 4;
constexpr std::size_t kInstallControlOffset = 8;
constexpr std::size_t kErrorCodeOffset = 12;
constexpr std::size_t kConfirmQuitOffset = 16;
constexpr std::size_t kErrorKeyOffset = 17;
constexpr std::size_t kErrorDetailOffset = 117;
constexpr std::size_t kQuitConfirmedOffset = 217;
constexpr std::size_t kCloseButtonOverriddenOffset = 218;
// Byte 219 belongs to no field: the byte at 218 is followed by a gap that puts progress on a
// multiple of four.
constexpr std::size_t kProgressOffset = 220;
constexpr std::size_t kScreenOffset = 224;
static_assert(kScreenOffset + 4 == kWorkflowSharedStateSize);
// The texts stand without gaps: 17 + 100 = 117 and 117 + 100 = 217. A change of kRecordTextSize
// breaks the build here instead of letting fields overlap.
static_assert(kErrorKeyOffset + kRecordTextSize == kErrorDetailOffset);
static_assert(kErrorDetailOffset + kRecordTextSize == kQuitConfirmedOffset);

// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetU32(const uint8_t* at) {
  uint32_t value = 0;
  // The cast comes before the shift because a uint8_t is promoted to int, where a byte of 0x80 or
  // more moved up by 24 would reach the sign bit.
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
  return value;
}

template <class Enum>
uint32_t Code(Enum value) {
  return static_cast<uint32_t>(value);
}

// The bytes of a standard Base64 text, or nullopt with a reason. Only the canonical text of the bytes counts:
// the decoder itself passes over characters outside its alphabet.
template <std::size_t Size>
std::optional<std::array<uint8_t, Size>> DecodePayload(const std::string& payload, std::string& reason) {
  if (payload.empty()) {
    reason = "empty payload";
    return std::nullopt;
  }
  unsigned char* decoded = nullptr;
  int length = 0;
  if (!StringUtils::DecodeBase64Data(payload.c_str(), static_cast<int>(payload.size()), &decoded, length)) {
    reason = "payload is not Base64";
    return std::nullopt;
  }
  // Owns the decoder's buffer from here on, so each return below frees it.
  std::unique_ptr<unsigned char[]> owned(decoded);
  // The size must match before the memcpy below, which reads exactly Size bytes. A shared record
  // has 228 bytes, hence 304 Base64 characters; a window record has 12, hence 16.
  if (length != static_cast<int>(Size) || owned == nullptr) {
    reason = "payload decodes to " + std::to_string(length) + " bytes, not " + std::to_string(Size);
    return std::nullopt;
  }
  std::string canonical;
  // Encoding the bytes again and comparing finds what the decoder passed over: a text with a stray
  // space can give the right bytes, but differs from its canonical form.
  if (!StringUtils::EncodeDataInBase64(owned.get(), length, canonical) || canonical != payload) {
    reason = "payload is not Base64";
    return std::nullopt;
  }
  std::array<uint8_t, Size> bytes{};
  std::memcpy(bytes.data(), owned.get(), Size);
  return bytes;
}

template <std::size_t Size>
std::string EncodePayload(const std::array<uint8_t, Size>& bytes) {
  std::string text;
  StringUtils::EncodeDataInBase64(bytes.data(), static_cast<int>(Size), text);
  return text;
}

// Why a decoded shared record cannot be one of ours; empty when it can.
std::string Implausible(const WorkflowSharedState& record) {
  // The first failed test gives the reason. The codes are unsigned, so an upper bound is enough
  // for the action, control and screen, while states are asked of IsWorkflowState. errorCode,
  // progress and the single-byte fields are accepted with any value.
  if (!IsWorkflowState(Code(record.state))) return "state " + std::to_string(Code(record.state)) + " is no state";
  if (Code(record.uiAction) > kLastUIActionCode) return "uiAction " + std::to_string(Code(record.uiAction));
  if (Code(record.installControl) > kLastInstallControlCode) {
    return "installControl " + std::to_string(Code(record.installControl));
  }
  if (Code(record.screen) > kLastScreenCode) return "screen " + std::to_string(Code(record.screen));
  if (!IsTerminated(record.errorKey)) return "errorKey has no NUL";
  if (!IsTerminated(record.errorDetail)) return "errorDetail has no NUL";
  return {};
}

}  // namespace

// Leaves out errorDetail and progress: two records that differ only in these count as equal.
bool ComparedFieldsEqual(const WorkflowSharedState& a, const WorkflowSharedState& b) {
  return a.state == b.state && a.uiAction == b.uiAction && a.installControl == b.installControl &&
         a.errorCode == b.errorCode && a.confirmQuit == b.confirmQuit && a.errorKey == b.errorKey &&
         a.quitConfirmed == b.quitConfirmed && a.closeButtonOverridden == b.closeButtonOverridden &&
         a.screen == b.screen;
}

std::array<uint8_t, kWorkflowSharedStateSize> EncodeSharedState(const WorkflowSharedState& record) {
  // Zeroed first, so the unused byte 219 is the same in every encoding and equal records give
  // equal payloads.
  std::array<uint8_t, kWorkflowSharedStateSize> bytes{};
  uint8_t* at = bytes.data();
  PutU32(at + kStateOffset, Code(record.state));
  PutU32(at + kUIActionOffset, Code(record.uiAction));
  PutU32(at + kInstallControlOffset, Code(record.installControl));
  PutU32(at + kErrorCodeOffset, record.errorCode);
  at[kConfirmQuitOffset] = record.confirmQuit;
  std::memcpy(at + kErrorKeyOffset, record.errorKey.data(), kRecordTextSize);
  std::memcpy(at + kErrorDetailOffset, record.errorDetail.data(), kRecordTextSize);
  at[kQuitConfirmedOffset] = record.quitConfirmed;
  at[kCloseButtonOverriddenOffset] = record.closeButtonOverridden;
  // Keeps the exact bits of the float instead of converting its value: 0.5 becomes 0x3F000000,
  // stored as 00 00 00 3F.
  PutU32(at + kProgressOffset, std::bit_cast<uint32_t>(record.progress));
  PutU32(at + kScreenOffset, Code(record.screen));
  return bytes;
}

// The casts to the enums are unchecked, so a result may hold codes that no enumerator has.
// ParseSharedStatePayload tests them afterwards.
WorkflowSharedState DecodeSharedState(const std::array<uint8_t, kWorkflowSharedStateSize>& bytes) {
  const uint8_t* at = bytes.data();
  WorkflowSharedState record;
  record.state = static_cast<WorkflowState>(GetU32(at + kStateOffset));
  record.uiAction = static_cast<UIAction>(GetU32(at + kUIActionOffset));
  record.installControl = static_cast<InstallControl>(GetU32(at + kInstallControlOffset));
  record.errorCode = GetU32(at + kErrorCodeOffset);
  record.confirmQuit = at[kConfirmQuitOffset];
  std::memcpy(record.errorKey.data(), at + kErrorKeyOffset, kRecordTextSize);
  std::memcpy(record.errorDetail.data(), at + kErrorDetailOffset, kRecordTextSize);
  record.quitConfirmed = at[kQuitConfirmedOffset];
  record.closeButtonOverridden = at[kCloseButtonOverriddenOffset];
  record.progress = std::bit_cast<float>(GetU32(at + kProgressOffset));
  record.screen = static_cast<WorkflowScreen>(GetU32(at + kScreenOffset));
  return record;
}

// Three numbers at offsets 0, 4 and 8. Negative values pass through uint32_t unchanged in their
// bits: -1 is stored as FF FF FF FF and read back as -1.
std::array<uint8_t, kWorkflowWindowStateSize> EncodeWindowState(const WorkflowWindowState& record) {
  std::array<uint8_t, kWorkflowWindowStateSize> bytes{};
  PutU32(bytes.data(), static_cast<uint32_t>(record.minutesLeftMin));
  PutU32(bytes.data() + 4, static_cast<uint32_t>(record.minutesLeftMax));
  PutU32(bytes.data() + 8, static_cast<uint32_t>(record.progress));
  return bytes;
}

WorkflowWindowState DecodeWindowState(const std::array<uint8_t, kWorkflowWindowStateSize>& bytes) {
  WorkflowWindowState record;
  record.minutesLeftMin = static_cast<int32_t>(GetU32(bytes.data()));
  record.minutesLeftMax = static_cast<int32_t>(GetU32(bytes.data() + 4));
  record.progress = static_cast<int32_t>(GetU32(bytes.data() + 8));
  return record;
}

std::string SharedStatePayload(const WorkflowSharedState& record) { return EncodePayload(EncodeSharedState(record)); }

std::string WindowStatePayload(const WorkflowWindowState& record) { return EncodePayload(EncodeWindowState(record)); }

std::optional<WorkflowSharedState> ParseSharedStatePayload(const std::string& payload, std::string& reason) {
  const auto bytes = DecodePayload<kWorkflowSharedStateSize>(payload, reason);
  if (!bytes) return std::nullopt;
  WorkflowSharedState record = DecodeSharedState(*bytes);
  // Also clears the caller's reason on success, since a plausible record gives an empty text.
  reason = Implausible(record);
  if (!reason.empty()) return std::nullopt;
  return record;
}

// Any 12 bytes make a window record, so size and spelling are the only tests. On success reason
// keeps its earlier text; callers must go by the optional.
std::optional<WorkflowWindowState> ParseWindowStatePayload(const std::string& payload, std::string& reason) {
  const auto bytes = DecodePayload<kWorkflowWindowStateSize>(payload, reason);
  if (!bytes) return std::nullopt;
  return DecodeWindowState(*bytes);
}
