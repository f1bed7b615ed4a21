/*
 * Holds the joint name table, whose order must follow the SkeletonJoint numbering, because the
 * sender looks names up by joint id minus one.
 */
#include "server/core/skeleton.h"

namespace Rigstream {

const char* const kJointNames[kJointCount] = {
    "Head",     "Neck",       "Torso",   "Waist",  "CollarLf", "ShoulderLf",
    "ElbowLf",  "WristLf",    "HandLf",  "FingertipLf", "CollarRt", "ShoulderRt",
    "ElbowRt",  "WristRt",    "HandRt",  "FingertipRt", "HipLf",    "KneeLf",
    "AnkleLf",  "FootLf",     "HipRt",   "KneeRt", "AnkleRt",  "FootRt",
};

}  // namespace Rigstream
