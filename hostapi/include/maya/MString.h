// Stand-in for the host's text type (8-bit, NUL-terminated).
#pragma once

#include <iosfwd>
#include <string>

class MString {
 public:
  MString();
  MString(const char* text);  // NOLINT: implicit like the host's
  MString(const MString&);
  MString& operator=(const MString&);
  MString& operator=(const char*);
  ~MString();

  // The returned pointer lives until this MString is changed or destroyed.
  const char* asChar() const;
  unsigned int length() const;
  unsigned int numChars() const;

  MString& operator+=(const MString&);
  MString& operator+=(const char*);
  bool operator==(const MString&) const;
  bool operator==(const char*) const;
  bool operator!=(const MString&) const;
  bool operator!=(const char*) const;

  friend MString operator+(const MString&, const MString&);
  friend MString operator+(const MString&, const char*);
  friend std::ostream& operator<<(std::ostream&, const MString&);

 private:
  std::string text_;
};
