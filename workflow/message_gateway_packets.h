// The payloads of the message gateway's packets that are XML documents: the init packet (1) that the interactive
// process sends the elevated copy, and the view messages (2 and 3). The proxy credentials (7) are in
// proxy_data_packet.h, the records (6 and 8) in workflow_shared_state.h.
//
// Thread rules: pure functions.
#pragma once

#include <string>
#include <vector>

// The values of the init packet, in the order of its elements.
struct GatewayInitData {
  std::string tempLocation;
  std::string installHelperPipeName;
  std::string installHelper2PipeName;
  std::string sessionId;
  std::string isEDTWorkflow;
  std::string userGuid;
  std::string userServiceLevel;
  std::string userServiceCode;
  std::string countryCode;
  std::string contextGUID;
  std::string contextInit;
};

// Root `init` with one child per value. Values are escaped as XML text; a value XML cannot carry at all (a control
// character, bytes that are not UTF-8) goes as an empty element, its element's name added to `refused`, so the
// packet always carries the others.
std::string BuildInitPayload(const GatewayInitData& data, std::vector<std::string>* refused = nullptr);
// Root `msg` with `message` and `data`, each refused on its own as above.
std::string BuildViewMessagePayload(const std::string& message, const std::string& data,
                                    std::vector<std::string>* refused = nullptr);

// True for the text of a GUID as the installer makes them (8-4-4-4-12 hexadecimal digits): the only pipe names the
// elevated copy accepts from the other process, since it builds FIFO paths from them.
bool IsGuidText(const std::string& text);
