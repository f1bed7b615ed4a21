// Stand-in for the host's evaluation context. Only the normal (current-time)
// context exists in the stand-in.
#pragma once

class MDGContext {
 public:
  MDGContext();
  MDGContext(const MDGContext&);
  ~MDGContext();
  bool isNormal() const;

  static MDGContext fsNormal;
};
