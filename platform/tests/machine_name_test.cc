/*
 * Checks how the pretty host name is taken from machine-info text, first on strings alone, then
 * through the source that reads the file below the sandbox's root. A missing key and a missing
 * file both give an empty name.
 */
#include "platform/machine_name.h"

#include <gtest/gtest.h>

#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

TEST(MachineNameTest, PrettyHostNameIsUnquoted) {
  struct Row {
    const char* text;
    const char* name;
  };
  // Within double quotes and without quotes a backslash is dropped and the next character kept;
  // single quotes keep double quotes as they are.
  const Row rows[] = {
      {"PRETTY_HOSTNAME=\"Anna's Laptop\"\n", "Anna's Laptop"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME='Büro \"Mac\"'\nDEPLOYMENT=x\n", "Büro \"Mac\""},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"", "say \"hi\""},
      {"PRETTY_HOSTNAME=plain\\ name", "plain name"},
      {"PRETTY_HOSTNAME=", ""},
      {"# PRETTY_HOSTNAME=commented\nICON_NAME=computer\n", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(platform::ParsePrettyHostName(row.text), row.name);
  }
}

TEST(MachineNameTest, LinuxSourceReadsMachineInfoUnderTheRoot) {
  testsupport::Sandbox root;
  platform::MachineNameSource& source = platform::GetMachineNameSource();
  EXPECT_EQ(source.PrettyHostName(), "");
  testsupport::WriteFile(root.Path("/etc/machine-info"), "PRETTY_HOSTNAME=\"Build Box\"\n");
  // The same source answered with an empty name before the file was written, so that answer must
  // not be kept.
  EXPECT_EQ(source.PrettyHostName(), "Build Box");
  EXPECT_FALSE(source.HostName().empty());
}

}  // namespace
