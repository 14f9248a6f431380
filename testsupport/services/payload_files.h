// Files of a folder answered as a content-delivery network answers them: GET and HEAD with the size, a strong
// ETag and Last-Modified taken from the file (so they change when the file changes and stay across restarts of
// the server), "Range: bytes=a-b", "bytes=a-" and "bytes=-n" as 206 with Content-Range, a range past the end as
// 416 "bytes */size", and If-Range (a tag or date that is not the file's gets the whole file). A path that leaves
// the folder (an empty, "." or ".." component), passes a link or names no regular file is 404.
//
// Thread rules: stateless; any thread. Ownership: values.
#pragma once

#include <string>

#include "testsupport/http_test_server.h"

namespace testsupport {

// The answer for `request` with the file at `relativePath` (components separated by "/", percent-encoded as in
// a URL path) below `folder`.
HttpReply PayloadFileReply(const std::string& folder, const std::string& relativePath, const RecordedRequest& request);

}  // namespace testsupport
