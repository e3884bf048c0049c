/*
 * Calls DynSampleTextListener::Handle directly and checks what a signal changes: the flag read
 * through sampling::DynSampleText(), the feature's state and `dyn` attribute, and the log. The
 * flag lives outside the listener, so the fixture resets it around each test. The feature comes
 * from a table on a fake clock and is handed over with SetFeature, which may also be left out.
 */
#include "agent/dyn_sample_text.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "log/log.h"
#include "sampling/delivery_settings.h"

namespace zi::agent {
namespace {

using health::features::ServiceState;
using health::features::ServiceStateSeverity;
using health::features::StateText;

class DynSampleTextTest : public ::testing::Test {
 protected:
  void SetUp() override { sampling::ResetDeliverySettings(); }
  void TearDown() override { sampling::ResetDeliverySettings(); }
  // Declared before the table, which is built from it; members are constructed in this order.
  base::FakeClock clock;
  health::features::Table table{clock};
  log::ScopedCapture logs;
};

TEST_F(DynSampleTextTest, EnableThenReset) {
  auto feature = table.Register("Query Samples", "Query Samples");
  feature->SetState(ServiceState::kOk);
  DynSampleTextListener listener(true);
  listener.SetFeature(feature);

  listener.Handle(kSignalEnableDynSampleText);
  EXPECT_TRUE(sampling::DynSampleText());
  auto snap = feature->Snapshot();
  // The feature was Ok before the signal; enabling puts it back to Initializing until the next Ok
  // is reported.
  EXPECT_EQ(snap.state, StateText(ServiceState::kInitializing));
  // Fatal on purpose: the next line reaches into the optional.
  ASSERT_TRUE(snap.attributes.has_value());
  EXPECT_EQ(snap.attributes->at("dyn"), "enabled");
  // Ok shows as Ok again: no override.
  feature->SetState(ServiceState::kOk);
  EXPECT_EQ(feature->Snapshot().state, StateText(ServiceState::kOk));

  listener.Handle(kSignalResetDynSampleText);
  EXPECT_FALSE(sampling::DynSampleText());
  snap = feature->Snapshot();
  EXPECT_EQ(snap.state, StateText(ServiceState::kInitializing));
  EXPECT_EQ(snap.attributes->at("dyn"), "allowed");
  // While reset, an Ok from the sample sender still shows as Initializing.
  feature->SetState(ServiceState::kOk);
  EXPECT_EQ(feature->Snapshot().state, StateText(ServiceState::kInitializing));

  // Enabling again after a reset must lift the override, so the Ok set next shows through.
  listener.Handle(kSignalEnableDynSampleText);
  feature->SetState(ServiceState::kOk);
  EXPECT_EQ(feature->Snapshot().state, StateText(ServiceState::kOk));

  const std::string text = logs.Text();
  EXPECT_NE(text.find("Enabling dyn sample text"), std::string::npos) << text;
  EXPECT_NE(text.find("Resetting dyn sample text"), std::string::npos) << text;
}

TEST_F(DynSampleTextTest, IgnoredWhenTheOptionIsOff) {
  auto feature = table.Register("Query Samples", "Query Samples");
  // The same signal as in the test above, but the listener is built with false: flag, attributes
  // and log all stay untouched.
  DynSampleTextListener listener(false);
  listener.SetFeature(feature);
  listener.Handle(kSignalEnableDynSampleText);
  EXPECT_FALSE(sampling::DynSampleText());
  EXPECT_FALSE(feature->Snapshot().attributes.has_value());
  EXPECT_EQ(logs.Text(), "");
}

TEST_F(DynSampleTextTest, OtherSignalsAndNoFeatureYet) {
  DynSampleTextListener listener(true);
  // A signal the listener does not act on: no flag change and no log line, even with the option
  // on.
  listener.Handle(49);
  EXPECT_FALSE(sampling::DynSampleText());
  EXPECT_EQ(logs.Text(), "");
  // Before the feature is registered only the flag changes.
  listener.Handle(kSignalEnableDynSampleText);
  EXPECT_TRUE(sampling::DynSampleText());
}

}  // namespace
}  // namespace zi::agent
