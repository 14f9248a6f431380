// The package workflow for the package benchmark (bench/pdm_bench.py), on the download engine's entry points:
//
//   pdm_bench sign ARCHIVE SIGNATURE SEGMENT_SIZE     writes the archive's MD5 segment signature file
//   pdm_bench get URL FOLDER                          one file, no check (workflow kind 1)
//   pdm_bench checked MANIFEST FOLDER                 manifest text, segments checked, no actions (kind 2)
//   pdm_bench overlapped MANIFEST FOLDER EXTRACTION   as checked, unpacking while it downloads (kind 3)
//   pdm_bench extract ARCHIVE EXTRACTION              our extraction alone (the ZIP asset's extract action)
//
// Exit 0 only on success; the time is measured by the caller.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "foundation/file_utils.h"
#include "package_manager/asset_download_handle.h"
#include "package_manager/asset_factory.h"
#include "package_manager/validator_factory.h"

namespace {

using namespace morva::PackageDownloadManager;

int Usage() {
  std::fprintf(stderr, "usage: pdm_bench sign|get|checked|overlapped|extract ...\n");
  return 2;
}

int RunWorkflow(PDMInputStruct input) {
  input.validateSignature = false;
  input.preferences.threadCount = 16;
  AssetDownloadHandle handle(PdmTimings{std::chrono::milliseconds(5)});
  if (handle.initialize(input) != 0 || handle.startWorkflow() != 0) return 1;
  PDMProgressStruct progress;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    handle.getCurrentProgress(progress);
  } while (progress.status == PDMStatus::kRunning);
  PDMErrorStruct error;
  handle.getCurrentError(error);
  if (error.errorType != 0) std::fprintf(stderr, "package error %d (%s)\n", error.errorType, error.errorCodes.c_str());
  return progress.status == PDMStatus::kCompleted || progress.status == PDMStatus::kCompletedExtractionDone ? 0 : 1;
}

std::string ReadText(const std::string& path) {
  std::string text;
  QUILUtils::FileUtils::LoadContentOfFileAtPath(path, text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "sign" && argc == 5) {
    std::unique_ptr<ValidatorBase> validator = ValidatorFactory().createFromType("TYPE1");
    return validator && validator->createSignatureFile(argv[2], argv[3], std::stoul(argv[4])) ? 0 : 1;
  }
  PDMInputStruct input;
  if (command == "get" && argc == 4) {
    input.workflowKind = kWorkflowSingleFile;
    input.initiatorUrl = argv[2];
    input.operationLocation = argv[3];
    return RunWorkflow(input);
  }
  if ((command == "checked" && argc == 4) || (command == "overlapped" && argc == 5)) {
    input.workflowKind = command == "checked" ? kWorkflowManifestText : kWorkflowOverlapped;
    input.initiatorData = ReadText(argv[2]);
    input.operationLocation = argv[3];
    if (argc == 5) input.extractionPath = argv[4];
    return RunWorkflow(input);
  }
  if (command == "extract" && argc == 4) {
    const std::string xml =
        "<asset><asset_type>ZIP</asset_type><validation_data>v</validation_data><asset_path>https://h/a.zip"
        "</asset_path><sequence_no>1</sequence_no><asset_size>1</asset_size><actions><action><name>extract</name>"
        "<sequence_no>1</sequence_no></action></actions></asset>";
    std::unique_ptr<AssetBase> asset = AssetFactory().create(xml, "");
    if (!asset) return 1;
    asset->setAssetRequiredPaths(argv[2], argv[3]);
    ActionType type{};
    long exitCode = 0;
    return asset->executeActions(type, exitCode) == AssetBase::kActionsDone ? 0 : 1;
  }
  return Usage();
}
