#include "package_manager/asset_factory.h"

#include <memory>

#include "foundation/xml_parser.h"
#include "package_manager/dmg_asset.h"
#include "package_manager/internal/pdm_log.h"
#include "package_manager/zip_asset.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kTag[] = "AssetFactory";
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
  if (type == kBinaryType) {
    asset = std::make_unique<BinaryAsset>();
  } else if (type == kZipType) {
    asset = std::make_unique<ZIPAsset>();
  } else if (type == kDmgType) {
    asset = std::make_unique<DMGAsset>();
  } else {
    internal::LogWarn(kTag, kUnknownType, type.c_str());
    return nullptr;
  }
  asset->setCdnPath(cdnPath);
  if (!asset->initialize(assetXml)) {
    internal::LogWarn(kTag, kInitFailed);
    return nullptr;
  }
  return asset;
}

}  // namespace morva::PackageDownloadManager
