/*
 * Answers an analytics client's posts from a loopback test server and keeps each one for the test
 * to look at. Both ways of starting register the same handler for the two paths; it parses and
 * stores the post, then shapes the answer by the reply mode in force. The mode, the stall time and
 * the lists of posts are shared between the test's thread and the server's threads, so they are
 * touched under one mutex. The services file carries the server's port and scheme, so it is
 * written after a start.
 */
#include "testsupport/services/analytics_stand_in.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fstream>
#include <sstream>

#include "platform/http_transport.h"
#include "testsupport/test_ca.h"

namespace testsupport {
namespace {

// Copies the text of the node and of everything below it, because libxml2 hands out a buffer that
// the caller has to free. Null content becomes an empty string.
std::string Text(xmlNodePtr node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

std::string Name(xmlNodePtr node) { return reinterpret_cast<const char*>(node->name); }

// Finds the event below the root, then sorts its children into plain fields and parameters. When
// it returns false the post's fields, parameters and GUID are untouched, so a caller may go on
// with an empty GUID.
bool ParseTracking(const std::string& body, TrackingPost& post) {
  xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return false;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlNodePtr event = nullptr;
  if (root != nullptr && Name(root) == "eventList") {
    for (xmlNodePtr child = root->children; child; child = child->next) {
      // The loop goes on after a match, so of several events the last one counts. The type test
      // passes over the whitespace between elements, which libxml2 keeps as text nodes.
      if (child->type == XML_ELEMENT_NODE && Name(child) == "HostedServicesEvent") event = child;
    }
  }
  if (event != nullptr) {
    for (xmlNodePtr child = event->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      if (Name(child) != "eventParamData") {
        post.fields.emplace_back(Name(child), Text(child));
        if (Name(child) == "eventGuid") post.eventGuid = Text(child);
        continue;
      }
      for (xmlNodePtr param = child->children; param; param = param->next) {
        if (param->type != XML_ELEMENT_NODE) continue;
        xmlChar* name = xmlGetProp(param, reinterpret_cast<const xmlChar*>("name"));
        // A parameter without a name attribute is kept under an empty name, so the list still has
        // one entry for each element, in order.
        post.params.emplace_back(name ? reinterpret_cast<const char*>(name) : "", Text(param));
        xmlFree(name);
      }
    }
  }
  xmlFreeDoc(doc);
  return event != nullptr;
}

std::string TrackingAcknowledgement(const std::string& guid) {
  return "<EventListAck><EventAck eventGuid=\"" + guid + "\"/></EventListAck>";
}

}  // namespace

HttpReply CollectionReply() {
  HttpReply reply;
  reply.status = 200;
  reply.body = "{}";
  return reply;
}

HttpReply TrackingReply(const std::string& postedBody) {
  TrackingPost post;
  ParseTracking(postedBody, post);
  HttpReply reply;
  reply.status = 200;
  reply.body = TrackingAcknowledgement(post.eventGuid);
  return reply;
}

AnalyticsStandIn::AnalyticsStandIn() = default;

// The server must stop first: it is declared first and so destroyed last, after the mutex and the
// lists that its handlers use through the captured pointer.
AnalyticsStandIn::~AnalyticsStandIn() {
  Stop();
  if (tls_) platform::SetHttpTestCaFileForTesting("");
}

void AnalyticsStandIn::Install() {
  server_.Route("POST", kCollectionPath, [this](const RecordedRequest& r) { return Answer(r, false); });
  server_.Route("POST", kTrackingPath, [this](const RecordedRequest& r) { return Answer(r, true); });
}

bool AnalyticsStandIn::Start() {
  ca_ = TestCertificateAuthority::Create("Analytics Stand-in CA");
  if (!ca_ || folder_.path().empty()) return false;
  const std::string caFile = folder_.Join("ca.pem");
  if (!ca_->WriteCertificate(caFile)) return false;
  platform::SetHttpTestCaFileForTesting(caFile);
  // Set before the server starts, so that the destructor takes the CA setting back even when
  // StartTls() fails. ServiceEntry() also picks its form by this flag.
  tls_ = true;
  // The certificate is issued for the same host that ServiceEntry() names; a client that checks
  // host names would refuse another one.
  TestCertificate leaf = ca_->Issue({"127.0.0.1"});
  Install();
  return server_.StartTls(leaf.certificatePem, leaf.keyPem);
}

bool AnalyticsStandIn::StartPlain() {
  Install();
  return server_.Start();
}

void AnalyticsStandIn::Stop() { server_.Stop(); }

void AnalyticsStandIn::SetReply(Reply reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  reply_ = reply;
}

void AnalyticsStandIn::SetStall(std::chrono::milliseconds stall) {
  std::lock_guard<std::mutex> hold(mutex_);
  stall_ = stall;
}

void AnalyticsStandIn::RequireProxyAuth(const std::string& user, const std::string& password, bool keepRefusing) {
  server_.RequireProxyAuth(user, password, keepRefusing);
}

std::string AnalyticsStandIn::ServiceEntry() const {
  const std::string hostPort = "127.0.0.1:" + std::to_string(server_.port());
  return tls_ ? hostPort : "http://" + hostPort;
}

bool AnalyticsStandIn::WriteServicesFile(const std::string& path, const std::string& apiKey,
                                         const std::string& entryOverride) const {
  const std::string entry = entryOverride.empty() ? ServiceEntry() : entryOverride;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AnalyticsServices>\n"
      << "  <Collection apiKey=\"" << apiKey << "\"><Stage>" << entry << "</Stage><Production>" << entry
      << "</Production></Collection>\n"
      << "  <EventTracking><Development>" << entry << "</Development><QA>" << entry << "</QA><Stage>" << entry
      << "</Stage><Production>" << entry << "</Production></EventTracking>\n</AnalyticsServices>\n";
  return static_cast<bool>(out);
}

// Records the post in every mode, also when the answer is an error or a hang-up. Mode and stall
// are copied under the lock, so one request sees a consistent pair.
HttpReply AnalyticsStandIn::Answer(const RecordedRequest& request, bool tracking) {
  Reply mode;
  std::chrono::milliseconds stall;
  std::string guid;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    mode = reply_;
    stall = stall_;
    if (tracking) {
      TrackingPost post;
      post.request = request;
      post.parsed = ParseTracking(request.body, post);
      guid = post.eventGuid;
      tracking_.push_back(std::move(post));
    } else {
      CollectionPost post;
      post.request = request;
      Json::CharReaderBuilder builder;
      // JsonCpp then takes only an object or an array as the root: a body of just 7 is stored with
      // parsed false.
      builder["strictRoot"] = true;
      std::string errors;
      std::istringstream in(request.body);
      post.parsed = Json::parseFromStream(builder, in, &post.body, &errors);
      collection_.push_back(std::move(post));
    }
  }
  // The normal answer is built first and the mode changes parts of it, so a 302 or 500 still has
  // the usual body. The acknowledgement modes leave collection posts with the normal answer.
  HttpReply reply = CollectionReply();
  if (tracking) reply.body = TrackingAcknowledgement(guid);
  switch (mode) {
    case Reply::kNormal:
      break;
    case Reply::kRedirect:
      reply.status = 302;
      reply.headers = {{"Location", "/elsewhere"}};
      break;
    case Reply::kServerError:
      reply.status = 500;
      break;
    case Reply::kAckOtherGuid:
      if (tracking) reply.body = TrackingAcknowledgement("00000000-0000-0000-0000-000000000000");
      break;
    case Reply::kAckNone:
      if (tracking) reply.body = "<EventListAck/>";
      break;
    case Reply::kAckNotXml:
      if (tracking) reply.body = "this is not xml <";
      break;
    case Reply::kAckEmpty:
      if (tracking) reply.body.clear();
      break;
    case Reply::kStall:
      // The wait is handed to the server with the reply, after the mutex is released, so the test
      // can still read the posts meanwhile.
      reply.delay = stall;
      break;
    case Reply::kHangUp:
      reply.hangUp = true;
      break;
  }
  return reply;
}

std::vector<CollectionPost> AnalyticsStandIn::CollectionPosts() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return collection_;
}

std::vector<TrackingPost> AnalyticsStandIn::TrackingPosts() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return tracking_;
}

}  // namespace testsupport
