// The disk-image file: an ISO 9660 payload (written and read with libarchive), then an XML property list, then a
// 512-byte UDIF-style trailer ("koly") whose big-endian fields give the payload length (offset 32) and the
// property list's offset (216) and length (224). Readers of the launch data use only the last two.
//
// Plain functions without shared state; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/property_list.h"

namespace diskimage {

inline constexpr size_t kTrailerSize = 512;

struct Trailer {
  uint64_t payloadLength = 0;
  uint64_t plistOffset = 0;
  uint64_t plistLength = 0;
};

// Writes the 512 trailer bytes for the given fields.
std::string EncodeTrailer(const Trailer& trailer);
// Reads the trailer of an image file; nullopt when the file is shorter than a trailer or has no "koly" block, or
// when its fields point outside the file.
std::optional<Trailer> ReadTrailer(const std::string& imagePath, std::string& error);

// Makes an image of `sourceFolder` at `imagePath`. The property list holds the volume name and every entry of
// `extraEntries` (a dictionary, may be empty). An existing image is replaced only with `overwrite`.
bool CreateImage(const std::string& sourceFolder, const std::string& volumeName,
                 const platform::PlistValue& extraEntries, const std::string& imagePath, bool overwrite,
                 std::string& error);

// The image's property list.
std::optional<platform::PlistValue> ReadImagePropertyList(const std::string& imagePath, std::string& error);

// Unpacks the payload into the open folder `destinationFd` (an empty folder; `destination` names it in messages):
// entries may not leave it (no absolute names, no "..", no writing through links), set-id bits are dropped, and
// every item ends without write permission. The folder is used through its descriptor only, so swapping the path
// meanwhile does not redirect the unpacking.
bool ExtractPayload(const std::string& imagePath, int destinationFd, const std::string& destination,
                    std::string& error);

}  // namespace diskimage
