/*
 * Turns a folder, a URL path and a recorded request into an HTTP reply that carries a file or part
 * of it. The path is first split and decoded, then opened below the folder, and every failure up
 * to that point ends in the same 404. The open descriptor then supplies the size, the validators
 * and the bytes, so all of them describe one file even if its name is given to another meanwhile.
 * The range is settled before HEAD and GET part ways, and the body is read last.
 */
#include "testsupport/services/payload_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/descriptor_walk.h"
#include "platform/safe_open.h"

namespace testsupport {
namespace {

// Both ends are inclusive, so a range holds at least one byte and its length is last - first + 1.
// An empty file has no Range.
struct Range {
  uint64_t first = 0;
  uint64_t last = 0;
};

// The digit's value from 0 to 15, or -1, which Components uses to tell a real escape from a plain
// percent sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path's components, percent-decoded one by one; nullopt for a component that would leave the folder.
std::optional<std::vector<std::string>> Components(const std::string& path) {
  // Splitting comes before decoding, so an escaped slash cannot make a new component: "a%2Fb"
  // decodes to "a/b" and is refused by the check for '/', just as "%2e%2e" is refused as "..".
  std::vector<std::string> out;
  size_t start = 0;
  // An empty path and a trailing slash both yield an empty last component and so nullopt: for "a/"
  // the second round starts at 2, which equals the size, and finds "".
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string raw = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
      // A percent sign without two hex digits after it is kept as it stands, so "100%" stays
      // "100%".
      if (raw[i] == '%' && i + 2 < raw.size() && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
        decoded += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
        i += 2;
      } else {
        decoded += raw[i];
      }
    }
    // These checks look at the decoded text, as that is the name that gets opened. A NUL byte
    // would cut the name short in the system call.
    if (decoded.empty() || decoded == "." || decoded == ".." || decoded.find('/') != std::string::npos ||
        decoded.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    out.push_back(decoded);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// The regular file at the components below the folder, opened without following a link anywhere below it.
platform::UniqueFd OpenBelow(const std::string& folder, const std::vector<std::string>& components) {
  platform::UniqueFd top = platform::OpenFolder(folder, true);
  if (!top.valid() || components.empty()) return platform::UniqueFd();
  std::string parents;
  // Joins everything but the last component: {"a", "b", "c"} gives "a/b", and a single component
  // gives "", in which case the folder itself is the parent.
  for (size_t i = 0; i + 1 < components.size(); ++i) parents += (i == 0 ? "" : "/") + components[i];
  platform::UniqueFd parent = parents.empty() ? std::move(top) : platform::OpenFolderAt(top.get(), parents);
  if (!parent.valid()) return platform::UniqueFd();
  platform::SafeOpenOptions options;
  options.flags = O_RDONLY;
  return platform::OpenRegularFileAt(parent.get(), components.back(), options);
}

// The date form of HTTP headers, in UTC: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". gmtime_r fills a
// local struct, so threads share no buffer.
std::string HttpDate(time_t when) {
  tm parts{};
  gmtime_r(&when, &parts);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

bool ParseNumber(const std::string& text, uint64_t& out) {
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, while twenty may not.
  // The limit thus rules out overflow in the loop below.
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" of a file of `size` bytes. `unsatisfiable` for a range that starts past
// the end; nullopt (the whole file) for anything else that is no single byte range.
std::optional<Range> ParseRange(const std::string& header, uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string byteRange = header.substr(6);
  const size_t dash = byteRange.find('-');
  // The comma check turns away lists of ranges such as "bytes=0-1,5-6", which then get the whole
  // file.
  if (dash == std::string::npos || byteRange.find(',') != std::string::npos) return std::nullopt;
  const std::string from = byteRange.substr(0, dash);
  const std::string to = byteRange.substr(dash + 1);
  uint64_t first = 0;
  uint64_t last = 0;
  if (from.empty()) {
    uint64_t suffix = 0;
    if (!ParseNumber(to, suffix) || suffix == 0) return std::nullopt;
    if (size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // With 1000 bytes, "-200" gives 800 to 999, and "-5000" is cut to 0 to 999. The test for size
    // 0 above keeps size - 1 from wrapping.
    return Range{suffix >= size ? 0 : size - suffix, size - 1};
  }
  if (!ParseNumber(from, first)) return std::nullopt;
  if (to.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!ParseNumber(to, last) || last < first) {
    return std::nullopt;
  }
  if (first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  // The size is above 0 here, as an empty file has already left as unsatisfiable. "900-5000" of
  // 1000 bytes becomes 900 to 999.
  return Range{first, std::min(last, size - 1)};
}

HttpReply NotFound() {
  HttpReply reply;
  reply.status = 404;
  reply.headers = {{"Content-Type", "text/plain"}};
  reply.body = "no such file";
  return reply;
}

}  // namespace

HttpReply PayloadFileReply(const std::string& folder, const std::string& relativePath,
                           const RecordedRequest& request) {
  const std::optional<std::vector<std::string>> components = Components(relativePath);
  if (!components) return NotFound();
  platform::UniqueFd file = OpenBelow(folder, *components);
  struct stat info {};
  if (!file.valid() || fstat(file.get(), &info) != 0) return NotFound();
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // The size and the modification time to the nanosecond, as a file server makes a strong tag.
  const unsigned long long modified =
      static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ull + info.st_mtim.tv_nsec;
  char tag[64];
  // 4096 bytes changed 1 second and 5 nanoseconds after the epoch give "1000-3b9aca05", with the
  // quotes as part of the tag. If-Range is compared with this exact text.
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(size), modified);
  const std::string etag = tag;
  const std::string lastModified = HttpDate(info.st_mtim.tv_sec);

  HttpReply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"},
                   {"ETag", etag},
                   {"Last-Modified", lastModified},
                   {"Accept-Ranges", "bytes"}};
  std::optional<Range> range;
  const std::optional<std::string> rangeHeader = request.Header("Range");
  const std::optional<std::string> ifRange = request.Header("If-Range");
  if (rangeHeader && (!ifRange || *ifRange == etag || *ifRange == lastModified)) {
    bool unsatisfiable = false;
    range = ParseRange(*rangeHeader, size, unsatisfiable);
    if (unsatisfiable) {
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return reply;
    }
  }
  const uint64_t first = range ? range->first : 0;
  // A range of 800 to 999 gives 200 bytes.
  const uint64_t length = range ? range->last - range->first + 1 : size;
  reply.status = range ? 206 : 200;
  if (range) {
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                    std::to_string(range->last) + "/" + std::to_string(size));
  }
  // The body stays empty for HEAD, so the length it would have had goes out as a header.
  if (request.method == "HEAD") {
    reply.headers.emplace_back("Content-Length", std::to_string(length));
    return reply;
  }
  reply.body.resize(length);
  size_t done = 0;
  // pread may return fewer bytes than asked for, so the loop goes on from where it stopped. A file
  // that shrank after fstat returns 0 and ends the loop early.
  while (done < length) {
    const ssize_t n = pread(file.get(), reply.body.data() + done, length - done, static_cast<off_t>(first + done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != length) {
    reply.status = 500;
    // Replacing the whole list drops the ETag and Content-Range, which would otherwise describe
    // the error text.
    reply.headers = {{"Content-Type", "text/plain"}};
    reply.body = "read failed";
  }
  return reply;
}

}  // namespace testsupport
