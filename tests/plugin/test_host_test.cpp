// The stand-in test host's own failure reports when a module cannot be used as
// a plug-in: each names the failing call and the module.
#include <gtest/gtest.h>

#include <hostapi/test_host.h>
#include <string>

namespace {

using skelcast::hostapi::TestHost;

TEST(TestHost, ReportsModulesThatAreNoPlugins) {
  struct Case {
    std::string path;
    std::string expected;  // start of the error text
  };
  const Case cases[] = {
      {"/nonexistent/skelcastClient.so", "dlopen /nonexistent/skelcastClient.so: "},
      // The stand-in library is a loadable module but exports no MApiVersion.
      {SKELCAST_HOSTAPI_LIBRARY, std::string("dlsym MApiVersion in ") + SKELCAST_HOSTAPI_LIBRARY},
  };
  for (const Case& c : cases) {
    TestHost host;
    std::string error;
    EXPECT_FALSE(host.loadPlugin(c.path, &error));
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    skelcast::hostapi::PluginInfo info;
    EXPECT_FALSE(host.pluginInfo(c.path, info));
  }
}

TEST(TestHost, LoadingTwiceAndUnloadingUnknownModulesFail) {
  TestHost host;
  std::string error;
  ASSERT_TRUE(host.loadPlugin(SKELCAST_CLIENT_2011, &error)) << error;
  EXPECT_FALSE(host.loadPlugin(SKELCAST_CLIENT_2011, &error));
  EXPECT_NE(error.find("already loaded"), std::string::npos) << error;
  EXPECT_EQ(host.unloadPlugin("/not/loaded.so", &error).statusCode(), MS::kNotFound);
  EXPECT_NE(error.find("not loaded"), std::string::npos) << error;
  EXPECT_TRUE(host.createNode("noSuchType").isNull());
}

}  // namespace
