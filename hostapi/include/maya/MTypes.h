// Stand-in for the host's basic types: the API version a build declares and the
// function types a plug-in hands over at registration.
#pragma once

#include <cstddef>

// The version a plug-in built against this header declares in MApiVersion. A real
// devkit fixes it; the stand-in lets the build choose, so one stand-in serves both
// plug-in builds (200900 and 201100).
#ifndef MAYA_API_VERSION
#define MAYA_API_VERSION 201100
#endif

class MStatus;

typedef void* (*MCreatorFunction)();
typedef MStatus (*MInitializeFunction)();
