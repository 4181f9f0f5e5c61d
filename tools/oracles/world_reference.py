#!/usr/bin/python3
"""Checks a running client's screenshots against a reference raster of the demo world.

Takes the static world's triangles in world space from world_raster.py (which reads the
files the content server serves and places every mesh part by the placement rules), views
them from a camera pose with the start-up projection of camera_model.py (60 degrees
vertical, near 0.1, far 200, left-handed look-at, depth 0..1) and rasterises it with
reference_raster.py at sample points well inside or outside every triangle.

It then takes a colour and a depth screenshot over the debug port and compares:
  colour: every sample's B, G, R within --tolerance of the reference;
  depth:  the grey image is (max - d) * 255 / (max - min) of the depth image, so the sky
          (depth 1) is 0 and every other sample's grey is (1 - d) times one common
          scale, within 2 levels.
Dynamic entities are not part of the reference: run the game server with --delta-rate 0.

  /usr/bin/python3 tools/oracles/world_reference.py --world DIR --obd-port PORT
prints "colour samples=N mismatches=M" and "depth samples=N mismatches=M"; exit status 0
when both have no mismatch.
"""

import argparse
import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from oracles import camera_model, reference_raster, world_raster  # noqa: E402
from peers import obd_client  # noqa: E402


def view_projection(position, orientation, aspect, fov=60.0, near=0.1, far=200.0):
    return camera_model.product(camera_model.perspective(math.radians(fov), aspect, near, far),
                                camera_model.view(position, orientation))


def clip_near(positions, mvp):
    """The triangles cut to the part in front of the near plane (clip z >= 0), in model
    space, winding kept: the raster has no clipping of its own."""
    def clip_z(p):
        return sum(mvp[k * 4 + 2] * v for k, v in enumerate((p[0], p[1], p[2], 1.0)))

    out = []
    for i in range(0, len(positions) - len(positions) % 3, 3):
        tri = positions[i:i + 3]
        zs = [clip_z(p) for p in tri]
        if min(zs) >= 0.0:
            out += tri
            continue
        polygon = []
        for k in range(3):
            a, b, za, zb = tri[k], tri[(k + 1) % 3], zs[k], zs[(k + 1) % 3]
            if za >= 0.0:
                polygon.append(a)
            if (za >= 0.0) != (zb >= 0.0):
                t = za / (za - zb)
                polygon.append(tuple(a[j] + t * (b[j] - a[j]) for j in range(3)))
        for k in range(1, len(polygon) - 1):
            out += [polygon[0], polygon[k], polygon[k + 1]]
    return out


def reference(world, width, height, position=None, orientation=None, step=9, margin=2.0):
    description = json.load(open(os.path.join(world, "world.json")))
    colours = world_raster.material_colors(world)
    position = position or description["spawn"]["position"]
    orientation = orientation or description["spawn"]["orientation"]
    vp = view_projection(position, orientation, width / height)
    scene = {"width": width, "height": height, "front_face": "clockwise", "cull_back_faces": True,
             "step": step, "margin": margin,
             "draws": [{"positions": clip_near(triangle, vp), "mvp": vp,
                        "color": list(colours[material])}
                       for triangle, material in world_raster.load_scene(world)]}
    return reference_raster.render(scene)["samples"]


def check(world, port, tolerance):
    with obd_client.ObdClient(port=port) as client:
        # A loaded machine may lag a few frames behind; every attempt asks for a newer one.
        colour = client.screenshot("color", attempts=200)
        depth = client.screenshot("depth", attempts=200)
    width, height = colour["width"], colour["height"]
    samples = reference(world, width, height)

    colour_bad = []
    for s in samples:
        offset = 4 * (s["y"] * width + s["x"])
        got = list(colour["data"][offset:offset + 3])
        if any(abs(g - e) > tolerance for g, e in zip(got, s["bgra"][:3])):
            colour_bad.append((s["x"], s["y"], got, s["bgra"][:3]))
    print("colour samples=%d mismatches=%d" % (len(samples), len(colour_bad)))
    for bad in colour_bad[:10]:
        print("  colour at (%d,%d) got %s want %s" % bad)

    depth_bad, ratios = [], []
    for s in samples:
        grey = depth["data"][s["y"] * depth["width"] + s["x"]]
        if s["depth"] >= 1.0:
            if grey != 0:
                depth_bad.append((s["x"], s["y"], grey, s["depth"]))
        elif grey > 24:
            ratios.append(((1.0 - s["depth"]) / (grey / 255.0), s))
        elif grey == 0:
            depth_bad.append((s["x"], s["y"], grey, s["depth"]))
    if ratios:
        middle = sorted(r for r, _ in ratios)[len(ratios) // 2]
        for _, s in ratios:
            grey = depth["data"][s["y"] * depth["width"] + s["x"]]
            # Truncation costs up to one level; the scale comes from the other samples.
            if abs(grey - (1.0 - s["depth"]) / middle * 255.0) > 2.0:
                depth_bad.append((s["x"], s["y"], grey, s["depth"]))
    print("depth samples=%d mismatches=%d" % (len(samples), len(depth_bad)))
    for bad in depth_bad[:10]:
        print("  depth at (%d,%d) grey %d reference %.6f" % bad)
    return not colour_bad and not depth_bad and samples and ratios


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--world", required=True)
    parser.add_argument("--obd-port", type=int, required=True)
    parser.add_argument("--tolerance", type=int, default=2, help="per channel, 8-bit units")
    args = parser.parse_args(argv)
    return 0 if check(args.world, args.obd_port, args.tolerance) else 1


if __name__ == "__main__":
    sys.exit(main())
