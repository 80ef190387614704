/*
 * Shared string literals; compare them by text, since equal pointers are not guaranteed between
 * source files.
 */
#pragma once
// Constants shared across the sign-in library.
namespace zubro::vek::internal {

// Begins with kListSeparator's characters, so splitting on that separator cuts here too.
constexpr const char* kAttributesSuffix = "{|}ATTRIBUTES";
constexpr const char* kListSeparator = "{|}";
constexpr const char* kIdentifierSeparatorDot = ".";
constexpr const char* kIdentifierSeparatorDash = "-";
constexpr const char* kInitState = "INIT_STATE";
constexpr const char* kWorkflowState = "WORKFLOW_STATE";
constexpr const char* kShutdownState = "SHUTDOWN_STATE";
constexpr const char* kMakerFolderName = "Zubro";
constexpr const char* kVekName = "Vek";

}  // namespace zubro::vek::internal
