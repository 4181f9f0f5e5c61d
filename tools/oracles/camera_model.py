#!/usr/bin/python3
"""Double-precision model of the camera matrices, written from their definitions: the
forward direction is +Z rotated by the (normalised) orientation, the view is a left-handed
look-at with +Y as the up hint, the projection maps view depth near..far to 0..1 with clip
w = view z, and a product A.B applies B first (matrices column-major, 16 numbers).

Reads one JSON object per line on standard input:
  {"position": [x, y, z], "orientation": [x, y, z, w], "fov_degrees": f, "aspect": a,
   "near": n, "far": f, "flip_y": bool, "model": [16 numbers]}
and prints one JSON object per line: {"view": [...], "projection": [...],
"view_projection": [...], "model_view_projection": [...]}; the view is null when it is
degenerate (the caller expects the identity there)."""
import json
import math
import sys


def rotate(q, v):
    x, y, z, w = q
    n = math.sqrt(x * x + y * y + z * z + w * w)
    x, y, z, w = x / n, y / n, z / n, w / n
    # v' = q v q*, written out as the rotation matrix of a unit quaternion.
    return [
        (1 - 2 * (y * y + z * z)) * v[0] + 2 * (x * y - z * w) * v[1] + 2 * (x * z + y * w) * v[2],
        2 * (x * y + z * w) * v[0] + (1 - 2 * (x * x + z * z)) * v[1] + 2 * (y * z - x * w) * v[2],
        2 * (x * z - y * w) * v[0] + 2 * (y * z + x * w) * v[1] + (1 - 2 * (x * x + y * y)) * v[2],
    ]


def normalise(v):
    n = math.sqrt(sum(c * c for c in v))
    return [c / n for c in v]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def dot(a, b):
    return sum(p * q for p, q in zip(a, b))


def transform(m, p):
    """The point p (x, y, z, w = 1) through the matrix m, without the divide by w."""
    return tuple(element(m, row, 0) * p[0] + element(m, row, 1) * p[1] + element(m, row, 2) * p[2]
                 + element(m, row, 3) for row in range(3))


def element(m, row, column):
    return m[column * 4 + row]


def product(a, b):
    out = [0.0] * 16
    for row in range(4):
        for column in range(4):
            out[column * 4 + row] = sum(element(a, row, k) * element(b, k, column) for k in range(4))
    return out


def from_rows(rows):
    return [rows[row][column] for column in range(4) for row in range(4)]


def look_at(eye, forward):
    z = normalise(forward)
    x = cross([0.0, 1.0, 0.0], z)
    if math.sqrt(dot(x, x)) < 1e-6:
        return None
    x = normalise(x)
    y = cross(z, x)
    return from_rows([x + [-dot(x, eye)], y + [-dot(y, eye)], z + [-dot(z, eye)], [0.0, 0.0, 0.0, 1.0]])


def view(position, orientation):
    """The view matrix of a camera pose, or the identity where the look-at is degenerate
    (looking straight up or down), as the client keeps it."""
    matrix = look_at(position, normalise(rotate(orientation, [0.0, 0.0, 1.0])))
    return matrix if matrix is not None else from_rows([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])


def perspective(fov, aspect, near, far):
    f = 1.0 / math.tan(fov / 2)
    return from_rows([[f / aspect, 0, 0, 0], [0, f, 0, 0],
                      [0, 0, far / (far - near), -near * far / (far - near)], [0, 0, 1, 0]])


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        case = json.loads(line)
        forward = normalise(rotate(case["orientation"], [0.0, 0.0, 1.0]))
        view = look_at(case["position"], forward)
        projection = perspective(math.radians(case["fov_degrees"]), case["aspect"], case["near"], case["far"])
        if case["flip_y"]:
            projection[5] = -projection[5]
        identity = from_rows([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
        view_projection = product(projection, view if view is not None else identity)
        print(json.dumps({
            "forward": forward,
            "view": view,
            "projection": projection,
            "view_projection": view_projection,
            "model_view_projection": product(view_projection, case["model"]),
        }))


if __name__ == "__main__":
    main()
