// Stand-in for the host's node type identifier (32 bits, unique per node type).
#pragma once

class MTypeId {
 public:
  MTypeId();
  MTypeId(unsigned int id);  // NOLINT: implicit like the host's
  MTypeId(const MTypeId&);
  MTypeId& operator=(const MTypeId&);
  ~MTypeId();

  unsigned int id() const;
  bool operator==(const MTypeId&) const;
  bool operator!=(const MTypeId&) const;

 private:
  unsigned int id_;
};
