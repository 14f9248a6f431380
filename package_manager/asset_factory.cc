/*
 * Turns one "asset" element of a manifest into an initialised asset object, choosing the class
 * from the text of its asset_type. The XML is parsed, the class picked, the CDN path set and the
 * asset initialised, and a failure at one of these steps gives null.
 */
#include "package_manager/asset_factory.h"

#include <memory>

#include "download_engine/logger_bridge.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "package_manager/dmg_asset.h"
#include "package_manager/zip_asset.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "AssetFactory";
const quil::TaggedLog Log = quil::TaggedLog::UnderLoggerComponent(kTag, LoggerBridge::HandedOverLogger);
constexpr char kTypeQuery[] = "//asset/asset_type";
constexpr char kBinaryType[] = "BINARY";
constexpr char kZipType[] = "ZIP";
constexpr char kDmgType[] = "DMG";
constexpr char kUnknownType[] = "The type %s does not correspond to any asset type";
constexpr char kInitFailed[] = "The asset initialization failed";

}  // namespace

std::unique_ptr<AssetBase> AssetFactory::create(const std::string& assetXml, const std::string& cdnPath) {
  QUILUtils::XMLParser parser;
  if (!parser.initWithXMLString(assetXml)) return nullptr;
  std::string type;
  if (!parser.stringValueForXQuery(kTypeQuery, type)) return nullptr;
  std::unique_ptr<AssetBase> asset;
  // The comparison is exact and respects case: "zip" matches none of the three, is logged as
  // unknown and gives null.
  if (type == kBinaryType) {
    asset = std::make_unique<BinaryAsset>();
  } else if (type == kZipType) {
    asset = std::make_unique<ZIPAsset>();
  } else if (type == kDmgType) {
    asset = std::make_unique<DMGAsset>();
  } else {
    Log(quil::QUIL_LOG_WARN, kUnknownType, type.c_str());
    return nullptr;
  }
  // Set before initialize, so that the path is in place while the asset works through its XML.
  asset->setCdnPath(cdnPath);
  if (!asset->initialize(assetXml)) {
    Log(quil::QUIL_LOG_WARN, kInitFailed);
    return nullptr;
  }
  return asset;
}

}  // namespace morva::PackageDownloadManager
