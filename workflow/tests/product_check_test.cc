// The product check's own members over the fake context: the consent's button label follows whether the welcome
// page showed the notice, and the product-data thread has the applet host fetch the products' data once.
#include "workflow/product_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/xml_parser.h"
#include "testsupport/sandbox.h"
#include "workflow/fakes/workflow_context_fake.h"
#include "workflow/pii_notice_file.h"
#include "workflow/tests/workflow_test_fixture.h"

namespace workflow_test {
namespace {

// The check is built from references to the context and the timings, so both are declared before
// it and outlive it. The logger comes before the context that points to it for the same reason.
struct CheckUnderTest {
  // This body runs after all members are built, so the logger is in place for each call a test
  // makes but not yet while the check is being constructed.
  CheckUnderTest() { context.application.logger = &logger; }

  testing_log::RecordingLogger logger;
  workflow_fakes::FakeWorkflowContext context;
  WorkflowTimings timings;
  ProductCheck check{context, timings};
};

TEST(ProductCheckTest, TheConsentsButtonLabelIsTheOneThePageShowed) {
  const struct {
    const char* name;
    bool noticeNeeded;
    std::string labelKey;
  } rows[] = {
      {"the welcome page showed the notice: Continue", true, "Continue"},
      {"the notice page: Start installing", false, "StartInstalling"},
  };
  // Both rows write to the same sandbox, so the second save has to replace the "Continue" label
  // that the first one left.
  testsupport::Sandbox sandbox;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CheckUnderTest under;
    // Only this row's key has a text, and the text contains the key, so the label found in the
    // file tells which key was looked up.
    under.context.view.localizedStrings = {{row.labelKey, "label of " + row.labelKey}};
    under.check.setPiiNoticeNeeded(row.noticeNeeded);

    under.check.savePiiNoticeConsent();

    // The whole list is compared, so a lookup of the other label, or a second lookup, fails.
    EXPECT_EQ(under.context.view.Calls(), std::vector<std::string>{"getLocalizedString(" + row.labelKey + ")"});
    EXPECT_TRUE(under.check.isPiiNoticeShown());
    QUILUtils::XMLParser notice;
    ASSERT_TRUE(notice.initWithXMLPath(PiiNoticeFile::Path()));
    std::string label;
    ASSERT_TRUE(notice.stringValueForXQuery("//property[@key='$consentButtonLabel']", label));
    EXPECT_EQ(label, "label of " + row.labelKey);
  }
}

TEST(ProductCheckTest, TheProductDataThreadFetchesOnceAndNoneStartsAfterClose) {
  CheckUnderTest under;
  ASSERT_TRUE(under.check.startProductDataThread());
  // The count and the log are read only after close(), because the fetch happens on the thread and
  // could still be under way before it.
  under.check.close();
  EXPECT_EQ(under.context.applet.productsFetches.load(), 1);
  EXPECT_TRUE(under.logger.Has(quil::QUIL_LOG_INFO, "Getting product data"));
  // A refused start has to leave the count at 1, which the next line confirms.
  EXPECT_FALSE(under.check.startProductDataThread());
  EXPECT_EQ(under.context.applet.productsFetches.load(), 1);
}

}  // namespace
}  // namespace workflow_test
