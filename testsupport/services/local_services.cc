#include "testsupport/services/local_services.h"

#include "foundation/http_connector.h"
#include "testsupport/test_ca.h"

#include <cctype>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace testsupport {

namespace {

constexpr char kPrefix[] = "/morva-glim-external";
constexpr char kXml[] = "application/xml";
constexpr char kAudienceMatchPrefix[] = "/ibs:";

// The value of the first `key=value` of a query ("" when absent).
std::string QueryValue(const std::string& query, const std::string& key) {
  std::istringstream parts(query);
  std::string part;
  while (std::getline(parts, part, '&')) {
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
  }
  return "";
}

bool IsPlainCode(const std::string& code) {
  if (code.empty()) return false;
  for (const char c : code) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

LocalServices::LocalServices(std::string fixturesFolder) : fixtures_(std::move(fixturesFolder)) {
  const auto route = [this](const std::string& method, const std::string& path, Endpoint endpoint,
                            const std::string& fixture) {
    server_.Route(method, path, [this, endpoint, fixture](const RecordedRequest&) {
      return Answer(endpoint, 200, Fixture(fixture));
    });
  };
  for (const std::string& path : {std::string("/core/v4/products/all"), std::string(kPrefix) + "/core/v4/products/all"}) {
    server_.Route("GET", path, [this](const RecordedRequest& request) { return Catalogue(request); });
  }
  for (const char* path : {"/products/all/mlmc/response.xml", "/products/all/mlmc/osx10-64/response.xml",
                           "/products/all/mlmc/macarm64/response.xml"}) {
    route("GET", path, Endpoint::kStaticCatalogue, "catalogue/all.xml");
  }
  route("GET", "/core/v1/applications", Endpoint::kApplications, "applications.xml");
  route("GET", std::string(kPrefix) + "/core/v3/features", Endpoint::kFeatures, "features.xml");
  const std::string context = std::string(kPrefix) + "/core/v2/context";
  server_.Route("GET", context, [this](const RecordedRequest&) {
    std::optional<std::string> posted;
    {
      std::lock_guard guard(mutex_);
      posted = context_;
    }
    return Answer(Endpoint::kContext, 200, posted ? *posted : Fixture("context.xml"));
  });
  server_.Route("POST", context, [this](const RecordedRequest& request) {
    {
      std::lock_guard guard(mutex_);
      context_ = request.body;
    }
    return Answer(Endpoint::kContext, 200, request.body);
  });
  server_.RoutePrefix("GET", kAudienceMatchPrefix, [this](const RecordedRequest& request) {
    {
      std::lock_guard guard(mutex_);
      audienceMatchPaths_.push_back(request.Path());
    }
    return Answer(Endpoint::kAudienceMatch, 200, "");
  });
  HttpReply notFound;
  notFound.status = 404;
  notFound.headers = {{"Content-Type", kXml}};
  notFound.body = "<error>not found</error>";
  server_.SetDefaultReply(notFound);
}

bool LocalServices::Start(int port) { return server_.Start(port); }

std::vector<std::string> LocalServices::AudienceMatchPaths() const {
  std::lock_guard guard(mutex_);
  return audienceMatchPaths_;
}

bool LocalServices::StartTls(int port) {
  const std::unique_ptr<TestCertificateAuthority> ca = TestCertificateAuthority::Create("Local Services CA");
  if (!ca) return false;
  const TestCertificate leaf = ca->Issue({"127.0.0.1", "localhost"});
  caPem_ = ca->certificatePem();
  return server_.StartTls(leaf.certificatePem, leaf.keyPem, port);
}

void LocalServices::SetFault(Endpoint endpoint, Fault fault) {
  std::lock_guard guard(mutex_);
  faults_[endpoint] = fault;
}

std::string LocalServices::Fixture(const std::string& name) const {
  std::ifstream in(fixtures_ + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

HttpReply LocalServices::Catalogue(const RecordedRequest& request) {
  const std::string code = QueryValue(request.Query(), "sapCode");
  std::string body;
  if (code.empty()) {
    body = Fixture("catalogue/all.xml");
  } else if (IsPlainCode(code)) {
    body = Fixture("catalogue/" + code + ".xml");
  }
  if (body.empty()) return Answer(Endpoint::kCatalogue, 404, "<error>no such product</error>");
  return Answer(Endpoint::kCatalogue, 200, std::move(body));
}

HttpReply LocalServices::Answer(Endpoint endpoint, int status, std::string body) {
  Fault fault;
  {
    std::lock_guard guard(mutex_);
    if (const auto found = faults_.find(endpoint); found != faults_.end()) fault = found->second;
  }
  HttpReply reply;
  reply.status = fault.status.value_or(status);
  reply.headers = {{"Content-Type", kXml}};
  reply.body = std::move(body);
  if (fault.emptyBody) reply.body.clear();
  if (fault.notXml) reply.body = "this is not XML";
  reply.delay = fault.delay;
  return reply;
}

std::pair<int32_t, std::string> FetchWithConnector(const std::string& url) {
  QUILUtils::HTTPConnector connector;
  QUILUtils::HTTPRequest request;
  request.baseURL = url;
  request.method = "GET";
  request.timeout = 5;
  std::map<std::string, std::string> headers;
  std::string body;
  connector.sendHTTPRequest(request, &headers, body);
  return {connector.getHTTPResponseCode(), body};
}

}  // namespace testsupport
