// Stand-in for the host's DAG path. The stand-in has no DAG; a path names nothing.
#pragma once

#include <maya/MString.h>

class MDagPath {
 public:
  MDagPath();
  MDagPath(const MDagPath&);
  MDagPath& operator=(const MDagPath&);
  ~MDagPath();
  MString fullPathName() const;
};
