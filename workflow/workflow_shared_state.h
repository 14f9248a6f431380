// The two records that the interactive process and its elevated copy mirror into each other, as plain values, and
// their wire form: the shared workflow record (`WorkflowSharedState`, 228 bytes) and the page's progress estimate
// (`WorkflowWindowState`, 12 bytes), each sent as the standard Base64 text of its bytes (packets 6 and 8).
//
// Layout of the shared record, little-endian, texts NUL-padded:
//   0 state u32 | 4 uiAction u32 | 8 installControl u32 | 12 errorCode u32 | 16 confirmQuit u8 |
//   17 errorKey char[100] | 117 errorDetail char[100] | 217 quitConfirmed u8 | 218 closeButtonOverridden u8 |
//   219 padding (zero) | 220 progress f32 | 224 screen u32
// The window record: minutesLeftMin, minutesLeftMax, progress, three i32.
//
// Records are encoded field by field at these offsets. A received text is taken only when it is the canonical
// Base64 of exactly the record's size, and a received shared record only when every code in it is one the
// workflow has: the elevated copy acts on that record as root.
//
// Thread rules: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "workflow/record_text.h"
#include "workflow/workflow_states.h"

inline constexpr std::size_t kWorkflowSharedStateSize = 228;
inline constexpr std::size_t kWorkflowWindowStateSize = 12;

struct WorkflowSharedState {
  WorkflowState state = WorkflowState::STATE_NONE;
  UIAction uiAction = UIAction::kNone;
  InstallControl installControl = InstallControl::kNone;
  uint32_t errorCode = 0;
  uint8_t confirmQuit = 0;
  RecordText errorKey{};
  RecordText errorDetail{};
  uint8_t quitConfirmed = 0;
  uint8_t closeButtonOverridden = 0;
  float progress = 0.0f;
  WorkflowScreen screen = WorkflowScreen::NO_SCREEN;
};

struct WorkflowWindowState {
  int32_t minutesLeftMin = 0;
  int32_t minutesLeftMax = 0;
  int32_t progress = 0;  // whole percent

  bool operator==(const WorkflowWindowState&) const = default;
};

// The fields whose change is sent: all but `errorDetail`, the padding and `progress`, which travel with the next
// change of a compared field.
bool ComparedFieldsEqual(const WorkflowSharedState& a, const WorkflowSharedState& b);

std::array<uint8_t, kWorkflowSharedStateSize> EncodeSharedState(const WorkflowSharedState& record);
WorkflowSharedState DecodeSharedState(const std::array<uint8_t, kWorkflowSharedStateSize>& bytes);
std::array<uint8_t, kWorkflowWindowStateSize> EncodeWindowState(const WorkflowWindowState& record);
WorkflowWindowState DecodeWindowState(const std::array<uint8_t, kWorkflowWindowStateSize>& bytes);

// The payload of packet 6 / 8: the standard Base64 text of the record's bytes.
std::string SharedStatePayload(const WorkflowSharedState& record);
std::string WindowStatePayload(const WorkflowWindowState& record);

// A received payload taken apart, or nullopt with `reason` saying why it is not a record of ours.
std::optional<WorkflowSharedState> ParseSharedStatePayload(const std::string& payload, std::string& reason);
std::optional<WorkflowWindowState> ParseWindowStatePayload(const std::string& payload, std::string& reason);
