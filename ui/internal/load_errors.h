// The one table from the failures WebKit reports (a GError, or the flags of a refused certificate) to the error
// type and code the load callbacks carry (ui/html_view.h): a host that cannot be reached is type 1, -1004;
// everything else is type 2 with the code below.
//
//   connection refused, host or network unreachable, name not found   1, -1004
//   cancelled                                                          2, -999
//   timed out                                                          2, -1001
//   certificate: unknown authority -1203, wrong host -1202, expired -1201, not yet valid -1204, other TLS -1200
//   anything else                                                      2, -1
//
// Thread rules: pure functions; any thread.
#pragma once

#include <gio/gio.h>

namespace ui {

struct LoadFailure {
  int type;
  int code;
};

LoadFailure LoadFailureForError(const GError* error);
int CodeForCertificateFlags(GTlsCertificateFlags flags);

}  // namespace ui
