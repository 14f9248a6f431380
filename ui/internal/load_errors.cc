/*
 * Translates GLib, TLS and WebKit failures into the type and code pairs that load callbacks carry.
 * Errors go through a table searched from the top, with a general unknown result when no row fits;
 * certificate problems arrive as flag bits and are mapped separately.
 */
#include "ui/internal/load_errors.h"

#include <webkit2/webkit2.h>

#include "ui/html_view_init_data.h"

namespace ui {
namespace {

using namespace QUILUtils::UIUtils;

constexpr LoadFailure kCannotConnect{kLoadErrorCannotConnect, kURLErrorCannotConnectToHost};
constexpr LoadFailure kCancelled{kLoadErrorOther, kURLErrorCancelled};
constexpr LoadFailure kTimedOut{kLoadErrorOther, kURLErrorTimedOut};
constexpr LoadFailure kSecureConnectionFailed{kLoadErrorOther, kURLErrorSecureConnectionFailed};
constexpr LoadFailure kUnknown{kLoadErrorOther, kURLErrorUnknown};

struct Row {
  // Error domains are quarks obtained by a call at run time, so the table stores functions to ask
  // rather than constant values.
  GQuark (*domain)();
  int code;  // -1: every code of the domain
  LoadFailure failure;
};

GQuark IoErrorDomain() { return G_IO_ERROR; }
GQuark ResolverErrorDomain() { return G_RESOLVER_ERROR; }
GQuark TlsErrorDomain() { return G_TLS_ERROR; }
GQuark NetworkErrorDomain() { return WEBKIT_NETWORK_ERROR; }

// The first matching row wins, so a row for a single code must stand above a whole-domain row of
// the same domain.
const Row kRows[] = {
    {IoErrorDomain, G_IO_ERROR_CONNECTION_REFUSED, kCannotConnect},
    {IoErrorDomain, G_IO_ERROR_HOST_UNREACHABLE, kCannotConnect},
    {IoErrorDomain, G_IO_ERROR_NETWORK_UNREACHABLE, kCannotConnect},
    {IoErrorDomain, G_IO_ERROR_HOST_NOT_FOUND, kCannotConnect},
    {IoErrorDomain, G_IO_ERROR_TIMED_OUT, kTimedOut},
    {IoErrorDomain, G_IO_ERROR_CANCELLED, kCancelled},
    {ResolverErrorDomain, G_RESOLVER_ERROR_NOT_FOUND, kCannotConnect},
    {ResolverErrorDomain, G_RESOLVER_ERROR_TEMPORARY_FAILURE, kCannotConnect},
    {NetworkErrorDomain, WEBKIT_NETWORK_ERROR_CANCELLED, kCancelled},
    {TlsErrorDomain, -1, kSecureConnectionFailed},
};

}  // namespace

LoadFailure LoadFailureForError(const GError* error) {
  if (error == nullptr) return kUnknown;
  for (const Row& row : kRows) {
    // Code numbers repeat between domains, so both parts must match. A G_IO_ERROR_TIMED_OUT in the
    // I/O domain gives type 2, code -1001.
    if (error->domain == row.domain() && (row.code == -1 || error->code == row.code)) return row.failure;
  }
  return kUnknown;
}

int CodeForCertificateFlags(GTlsCertificateFlags flags) {
  // Several flags can be set at once and the order of tests decides: an unknown issuer with an
  // expired date gives -1203, not -1201. Flags not tested here, or none, give -1200.
  if (flags & G_TLS_CERTIFICATE_UNKNOWN_CA) return kURLErrorServerCertificateHasUnknownRoot;
  if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY) return kURLErrorServerCertificateUntrusted;
  if (flags & G_TLS_CERTIFICATE_EXPIRED) return kURLErrorServerCertificateHasBadDate;
  if (flags & G_TLS_CERTIFICATE_NOT_ACTIVATED) return kURLErrorServerCertificateNotYetValid;
  return kURLErrorSecureConnectionFailed;
}

}  // namespace ui
