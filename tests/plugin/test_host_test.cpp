// The stand-in test host's own failure reports when a module cannot be used as
// a plug-in: each names the failing call and the module; and the stand-in's
// vector-array data, which hands out its own array as the host does.
#include <gtest/gtest.h>

#include <hostapi/test_host.h>
#include <maya/MFnVectorArrayData.h>
#include <maya/MVectorArray.h>
#include <string>

namespace {

using skelcast::hostapi::TestHost;

TEST(StandInData, ArrayIsTheObjectsOwnAndCopiesAreDeep) {
  MFnVectorArrayData fn;
  MObject data = fn.create(MVectorArray(2, MVector(1, 2, 3)));
  MVectorArray own = MFnVectorArrayData(data).array();
  own.append(MVector(4, 5, 6));  // through the array: the object changes
  EXPECT_EQ(MFnVectorArrayData(data).length(), 3u);
  EXPECT_EQ(MFnVectorArrayData(data).array()[2], MVector(4, 5, 6));

  MVectorArray copy(own);  // a copy is its own array
  copy.append(MVector());
  copy[0] = MVector(9, 9, 9);
  EXPECT_EQ(MFnVectorArrayData(data).length(), 3u);
  EXPECT_EQ(own[0], MVector(1, 2, 3));

  // Appending to a full array grows its room by the size increment.
  MVectorArray grown;
  ASSERT_TRUE(grown.setSizeIncrement(100));
  grown.append(MVector());
  EXPECT_EQ(grown.allocated(), 100u);
  EXPECT_FALSE(grown.setSizeIncrement(0));
}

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
