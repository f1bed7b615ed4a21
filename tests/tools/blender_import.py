# Imports a BVH file with Blender's own importer (headless) and prints, for
# every frame, every bone's head in world coordinates. Run as
#   blender -b --factory-startup --python blender_import.py -- TAKE.bvh OUT.txt
# Blender 3.4's importer opens the file with mode 'rU', which Python 3.11
# refuses; open() is wrapped to drop the 'U' (text mode reads universal
# newlines anyway).
import builtins
import sys

import bpy

_open = builtins.open


def _open_without_u(file, mode="r", *args, **kwargs):
    if isinstance(mode, str):
        mode = mode.replace("U", "")
    return _open(file, mode, *args, **kwargs)


builtins.open = _open_without_u

take, out = sys.argv[sys.argv.index("--") + 1:][:2]
bpy.ops.wm.read_factory_settings(use_empty=True)
result = bpy.ops.import_anim.bvh(filepath=take, global_scale=1.0, frame_start=1, use_fps_scale=False,
                                 rotate_mode="NATIVE", axis_forward="-Z", axis_up="Y")
if "FINISHED" not in result:
    sys.exit("import failed: %s" % result)
armature = bpy.context.object
scene = bpy.context.scene
first, last = (int(round(f)) for f in armature.animation_data.action.frame_range)
with _open(out, "w") as o:
    o.write("frames %d\n" % (last - first + 1))
    for frame in range(first, last + 1):
        scene.frame_set(frame)
        for bone in armature.pose.bones:
            p = armature.matrix_world @ bone.head
            o.write("%d %s %.5f %.5f %.5f\n" % (frame - first, bone.name, p.x, p.y, p.z))
