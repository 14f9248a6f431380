// The launch data embedded in the installer's own disk image: the image the running bundle was attached from is
// found among the mounted volumes, its property list is read straight out of the image file, and the Base64 text
// under "<key>ProductDetails</key>" is decoded into the JSON launch configuration.
//
// The image file is only ever read: a read-only image yields its data, and the elevated child never opens the
// user's file for writing. The application context's members diskImagePath and mountedVolumePath are the out
// parameters of the same names.
//
// Thread rules: any thread; no state of its own (the disk-image tool is run as a child process).
#pragma once

#include <string>

class ApplicationContextInterface;

// The decoded launch data; false when there is none (out may then be empty while true: data that decodes to
// no bytes).
bool getEmbeddedData(ApplicationContextInterface& context, std::string& out, std::string& diskImagePath,
                     std::string& mountedVolumePath);

// The Base64 text, undecoded.
bool readEmbeddedDataFromDmg(ApplicationContextInterface& context, std::string& out, std::string& diskImagePath,
                             std::string& mountedVolumePath);

// The disk image and the volume the application runs from (looked for below sourcePath when it is not empty).
bool getSelfDmgPath(ApplicationContextInterface& context, const std::string& sourcePath, std::string& imagePath,
                    std::string& volumePath);
