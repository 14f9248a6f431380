// The keys of the system-wide locks the installer takes or looks at, with the system's values as defaults. A
// WorkflowManager reads the set it was given; tests pass keys of their own, so parallel runs never meet each
// other or a real installer.
//
// The bootstrapper lock keeps one installer running, the BRIX lock one interactive installer (not taken in silent
// runs), the installation lock one desktop application installation; the TULM, KV and MAM keys belong to other
// installer technologies and are only tested. The mamInstallation lock is released but never taken, so it has no
// key.
//
// Thread rules: a plain value, copied by its users.
#pragma once

struct WorkflowLockKeys {
  int bootstrapper = 0x0232AEA8;     // QUILUtils::SystemLevelMutex
  int brix = 0x4394AC9D;             // QUILUtils::NativeLock, count 1, lock type 0, no name
  int mlmInstallation = 0x012DFD5E;  // QUILUtils::NativeLock, count 1
  int tulmWorkflow = 0x7D026448;     // QUILUtils::SystemLevelMutex::IsLocked
  int kvWorkflow = 0x66CC2671;       // QUILUtils::SystemLevelMutex::IsLocked, not in updater mode
  int mamWorkflow = 0x00856E61;      // QUILUtils::NativeLock::IsLocked, count 255, lock type 0, no name
};
