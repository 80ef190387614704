#pragma once
// The flat interface to the legacy payload database "pdb.db" (machine-wide application support +
// "/Zubro/caps/pdb.db"): plain functions, 32-bit status codes (kCapsi* of CapsiDataStore.h), no
// exceptions. A session holds one open store; one thread uses a session at a time.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PdbSession PdbSession;

// Opens (and with the create flag makes) the store. flags are SQLite open flags: 1 read-only,
// 2 read-write, 4 create. On 0 *session receives the session; otherwise it is left empty.
int32_t pdbOpenSession(PdbSession** session, int flags);
// As pdbOpenSession, but only when "pdb.db" is a regular file (a link counts as missing); 8
// otherwise, with *session empty.
int32_t pdbOpenSessionNoCreate(PdbSession** session, int flags);
// Commits, closes and frees the session; the close's code (a failed commit is not reported).
int32_t pdbCloseSession(PdbSession* session);
// The stored installState of a payload (0 when no value came back); the single-value query's code.
int32_t pdbGetInstallState(PdbSession* session, const char* payloadID, int32_t* state);

#ifdef __cplusplus
}  // extern "C"
#endif
