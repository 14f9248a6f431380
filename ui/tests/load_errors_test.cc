// The translation of WebKit's failures into the load callbacks' types and codes, for the failures a test page
// cannot produce on demand (time-outs, name lookups, certificate faults other than an unknown authority).
#include "ui/internal/load_errors.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace {

// Pins down two translations from library failures to plain numbers. LoadFailureForError turns a
// GError into a type and a code: a server that cannot be found or reached gives type 1 with -1004,
// and the other rows give type 2 with a code of their own or -1 as the fallback.
// CodeForCertificateFlags reduces a set of certificate flags to a single code. Neither needs a
// page or a network, so the errors are made by hand.
TEST(LoadErrorsTest, FailuresMapToTheCodesTheMediatorsTest) {
  const struct {
    const char* name;
    GQuark domain;
    int code;
    int type;
    int mapped;
  } cases[] = {
      {"connection refused", G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, 1, -1004},
      {"host unreachable", G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, 1, -1004},
      {"network unreachable", G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, 1, -1004},
      {"name not found", G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, 1, -1004},
      {"name lookup failed for now", G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, 1, -1004},
      {"cancelled by WebKit", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, 2, -999},
      {"cancelled below WebKit", G_IO_ERROR, G_IO_ERROR_CANCELLED, 2, -999},
      {"timed out", G_IO_ERROR, G_IO_ERROR_TIMED_OUT, 2, -1001},
      {"a TLS failure of a resource", G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, 2, -1200},
      {"a transport failure", WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, 2, -1},
      {"a refused mime type", WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE, 2, -1},
      {"anything else", G_IO_ERROR, G_IO_ERROR_FAILED, 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GError* error = g_error_new_literal(c.domain, c.code, c.name);
    const ui::LoadFailure failure = ui::LoadFailureForError(error);
    // The test owns the error and frees it once; the translation has only read it.
    g_error_free(error);
    EXPECT_EQ(failure.type, c.type);
    EXPECT_EQ(failure.code, c.mapped);
  }
}

// Several flags can be set at once, but one code comes out. A wrong host alone gives -1202, and
// together with an unknown authority it gives -1203, so the authority wins.
TEST(LoadErrorsTest, CertificateFaultsMapByTheirWorstFlag) {
  const struct {
    const char* name;
    int flags;
    int code;
  } cases[] = {
      {"unknown authority", G_TLS_CERTIFICATE_UNKNOWN_CA, -1203},
      {"unknown authority and wrong host", G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_BAD_IDENTITY, -1203},
      {"wrong host", G_TLS_CERTIFICATE_BAD_IDENTITY, -1202},
      {"expired", G_TLS_CERTIFICATE_EXPIRED, -1201},
      {"not yet valid", G_TLS_CERTIFICATE_NOT_ACTIVATED, -1204},
      {"revoked", G_TLS_CERTIFICATE_REVOKED, -1200},
      {"insecure algorithm", G_TLS_CERTIFICATE_INSECURE, -1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags are kept as int because combining enum values with | yields an int in C++, hence
    // the cast back.
    EXPECT_EQ(ui::CodeForCertificateFlags(static_cast<GTlsCertificateFlags>(c.flags)), c.code);
  }
}

}  // namespace
