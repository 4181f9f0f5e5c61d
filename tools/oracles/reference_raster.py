#!/usr/bin/env python3
"""Reference rasteriser for the renderer's pixel tests.

Reads a scene (JSON) and writes the colour and depth a conforming renderer must produce at
sample points that lie well inside or well outside every triangle. Written from the
drawing rules, not from the renderer's code:

- positions go through the draw's 4x4 matrix (16 floats, column-major), then divide by w;
- the viewport is flipped: x_fb = (x + 1) * W / 2, y_fb = H / 2 - y * H / 2, depth = z;
- a triangle's framebuffer area a = -1/2 * sum(x_i * y_(i+1) - x_(i+1) * y_i); with
  counter-clockwise front faces a > 0 is front-facing, with clockwise a < 0 is;
- back faces are dropped when culling is on;
- depth test LESS against a depth buffer cleared to 1.0, depth written;
- colour = material colour times a white texture, stored as 8-bit UNORM B, G, R, A;
- the colour target is cleared to (0.45, 0.55, 0.72, 1.0).

Usage: reference_raster.py SCENE.json OUT.json
A file {"scenes": [scene, ...]} gives {"results": [out, ...]}, one per scene, in order.
Scene: {"width", "height", "front_face": "clockwise"|"counter_clockwise",
        "cull_back_faces": bool, "step": sample spacing in pixels, "margin": pixels,
        "draws": [{"positions": [[x, y, z], ...], "mvp": [16 floats], "color": [r, g, b, a]}]}
Out: {"samples": [{"x", "y", "bgra": [b, g, r, a], "depth": float}]}
"""

import json
import math
import sys

CLEAR = (0.45, 0.55, 0.72, 1.0)


def unorm8(value):
    value = min(max(value, 0.0), 1.0)
    return int(math.floor(value * 255.0 + 0.5))


def bgra(color):
    r, g, b, a = color
    return [unorm8(b), unorm8(g), unorm8(r), unorm8(a)]


def transform(mvp, position, width, height):
    v = (position[0], position[1], position[2], 1.0)
    clip = [sum(mvp[c * 4 + r] * v[c] for c in range(4)) for r in range(4)]
    w = clip[3]
    if w <= 0.0:
        raise ValueError("vertex behind the eye: keep test scenes in front")
    x, y, z = clip[0] / w, clip[1] / w, clip[2] / w
    return ((x + 1.0) * width / 2.0, height / 2.0 - y * height / 2.0, z)


def area(tri):
    total = 0.0
    for i in range(3):
        x0, y0, _ = tri[i]
        x1, y1, _ = tri[(i + 1) % 3]
        total += x0 * y1 - x1 * y0
    return -0.5 * total


def edge_distance(px, py, a, b):
    ex, ey = b[0] - a[0], b[1] - a[1]
    length = math.hypot(ex, ey)
    if length == 0.0:
        return math.hypot(px - a[0], py - a[1])
    return abs((px - a[0]) * ey - (py - a[1]) * ex) / length


def barycentric(px, py, tri):
    (x0, y0, _), (x1, y1, _), (x2, y2, _) = tri
    d = (y1 - y2) * (x0 - x2) + (x2 - x1) * (y0 - y2)
    if d == 0.0:
        return None
    l0 = ((y1 - y2) * (px - x2) + (x2 - x1) * (py - y2)) / d
    l1 = ((y2 - y0) * (px - x2) + (x0 - x2) * (py - y2)) / d
    return l0, l1, 1.0 - l0 - l1


def render(scene):
    width, height = scene["width"], scene["height"]
    ccw_front = scene["front_face"] == "counter_clockwise"
    cull = scene["cull_back_faces"]
    step = scene.get("step", 7)
    margin = scene.get("margin", 1.5)

    triangles = []  # (framebuffer vertices, colour)
    for draw in scene["draws"]:
        positions = draw["positions"]
        for i in range(0, len(positions) - len(positions) % 3, 3):
            tri = [transform(draw["mvp"], p, width, height) for p in positions[i:i + 3]]
            a = area(tri)
            if a == 0.0:
                continue
            front = a > 0.0 if ccw_front else a < 0.0
            if cull and not front:
                continue
            triangles.append((tri, draw["color"]))

    samples = []
    for y in range(step // 2, height, step):
        for x in range(step // 2, width, step):
            px, py = x + 0.5, y + 0.5
            near_edge = any(
                edge_distance(px, py, tri[i], tri[(i + 1) % 3]) < margin
                for tri, _ in triangles for i in range(3))
            if near_edge:
                continue
            color, depth = bgra(CLEAR), 1.0
            for tri, material in triangles:
                weights = barycentric(px, py, tri)
                if weights is None or min(weights) < 0.0:
                    continue
                z = sum(w * v[2] for w, v in zip(weights, tri))
                if z < 0.0 or z > 1.0:
                    continue
                if z < depth:
                    depth = z
                    color = bgra(material)
            samples.append({"x": x, "y": y, "bgra": color, "depth": depth})
    return {"samples": samples}


def main():
    scene = json.load(open(sys.argv[1]))
    if "scenes" in scene:
        result = {"results": [render(s) for s in scene["scenes"]]}
    else:
        result = render(scene)
    json.dump(result, open(sys.argv[2], "w"))


if __name__ == "__main__":
    main()
