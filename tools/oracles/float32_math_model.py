#!/usr/bin/python3
"""Single-precision model of the math library's formulas, written from the formulas
themselves (every operation rounded to float32, no fused multiply-add). Prints the
expected bit patterns that tests/lib/math/trigonometry_test.cpp and quaternion_test.cpp
check against."""
import math
import struct


def f(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]


def bits(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def add(a, b):
    return f(a + b)


def sub(a, b):
    return f(a - b)


def mul(a, b):
    return f(a * b)


def div(a, b):
    return f(a / b)


PI = f(3.1415927)
HALF_PI = f(1.5707964)
TAU = f(6.2831855)


def sqrt(x):
    return 0.0 if x <= 0 else f(math.sqrt(x))


def inv(x):
    return 0.0 if x == 0 else div(1.0, x)


def atan_unit(t):
    t2 = mul(t, t)
    p = f(0.0208351)
    p = add(f(-0.085133), mul(t2, p))
    p = add(f(0.180141), mul(t2, p))
    p = add(f(-0.3302995), mul(t2, p))
    p = add(f(0.9999936), mul(t2, p))
    return mul(t, p)


def atan2(y, x):
    if x == 0:
        return HALF_PI if y > 0 else (-HALF_PI if y < 0 else 0.0)
    if y == 0:
        return 0.0 if x > 0 else PI
    ay, ax = abs(y), abs(x)
    r = atan_unit(div(ay, ax)) if ax >= ay else sub(HALF_PI, atan_unit(div(ax, ay)))
    if x < 0:
        r = sub(PI, r)
    if y < 0:
        r = -r
    return r


def asin(x):
    x = max(-1.0, min(1.0, x))
    t = sub(1.0, mul(x, x))
    if t <= 0:
        return HALF_PI if x > 0 else -HALF_PI
    return atan2(x, sqrt(t))


def wrap(a):
    while a > PI:
        a = sub(a, TAU)
    while a <= -PI:
        a = add(a, TAU)
    return a


def qmul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (
        sub(add(add(mul(aw, bx), mul(ax, bw)), mul(ay, bz)), mul(az, by)),
        add(add(sub(mul(aw, by), mul(ax, bz)), mul(ay, bw)), mul(az, bx)),
        add(sub(add(mul(aw, bz), mul(ax, by)), mul(ay, bx)), mul(az, bw)),
        sub(sub(sub(mul(aw, bw), mul(ax, bx)), mul(ay, by)), mul(az, bz)),
    )


def qnormalize(q):
    s = 0.0
    s = mul(q[0], q[0])
    for c in q[1:]:
        s = add(s, mul(c, c))
    if s <= 0:
        return (0.0, 0.0, 0.0, 1.0)
    k = inv(sqrt(s))
    return tuple(mul(c, k) for c in q)


def vnormalize(v):
    s = add(add(mul(v[0], v[0]), mul(v[1], v[1])), mul(v[2], v[2]))
    if s <= 0:
        return (0.0, 0.0, 1.0)
    k = inv(sqrt(s))
    return tuple(mul(c, k) for c in v)


def rotate(q, v):
    n = qnormalize(q)
    r = qmul(qmul(n, (v[0], v[1], v[2], 0.0)), (-n[0], -n[1], -n[2], n[3]))
    return r[:3]


def from_rotation(q):
    x, y, z, w = q
    two = 2.0
    m = [0.0] * 16
    m[0] = sub(1.0, mul(two, add(mul(y, y), mul(z, z))))
    m[1] = mul(two, add(mul(x, y), mul(z, w)))
    m[2] = mul(two, sub(mul(z, x), mul(w, y)))
    m[4] = mul(two, sub(mul(x, y), mul(z, w)))
    m[5] = sub(1.0, mul(two, add(mul(x, x), mul(z, z))))
    m[6] = mul(two, add(mul(z, y), mul(w, x)))
    m[8] = mul(two, add(mul(z, x), mul(w, y)))
    m[9] = mul(two, sub(mul(z, y), mul(w, x)))
    m[10] = sub(1.0, mul(two, add(mul(x, x), mul(y, y))))
    m[15] = 1.0
    return m


def mmul(a, b):
    r = [0.0] * 16
    for c in range(4):
        for row in range(4):
            s = 0.0
            for k in range(4):
                s = add(s, mul(a[k * 4 + row], b[c * 4 + k]))
            r[c * 4 + row] = s
    return r


def yaw(q):
    n = qnormalize(q)
    x, y, z, w = n
    return atan2(mul(2.0, add(mul(w, y), mul(z, x))), sub(1.0, mul(2.0, add(mul(x, x), mul(y, y)))))


def pitch(q):
    x, y, z, w = qnormalize(q)
    s = mul(2.0, sub(mul(w, x), mul(y, z)))
    return asin(max(-1.0, min(1.0, s)))


def hx(x):
    return '0x%08X' % bits(x)


def main():
    print('// constants', hx(PI), hx(HALF_PI), hx(TAU))
    print('// atanUnit')
    for t in [0.0, 0.1, 0.25, 0.5, 0.75, 1.0]:
        t = f(t)
        print('    {%s, %s},' % (hx(t), hx(atan_unit(t))))
    print('// atan2 (y, x)')
    for y, x in [(1, 0), (-1, 0), (0, 0), (0, -1), (-0.0, -1), (1, 1), (0.5, 2), (2, 0.5),
                 (-3, 1), (1, -3), (-0.25, -0.75), (5, -0.1), (-1e-3, 7)]:
        y, x = f(y), f(x)
        print('    {%s, %s, %s},' % (hx(y), hx(x), hx(atan2(y, x))))
    print('// asin')
    for x in [1, 2, -3, 0, 0.5, -0.5, 0.9999, -0.3, 0.99999994]:
        x = f(x)
        print('    {%s, %s},' % (hx(x), hx(asin(x))))
    print('// wrapRadians')
    for a in [PI, -PI, mul(3.0, PI), 4.0, -4.0, 100.0, -100.0, -TAU, TAU, 1000.5, -54321.25, 0.0, -0.0]:
        a = f(a)
        print('    {%s, %s},' % (hx(a), hx(wrap(a))))
    qa = tuple(f(v) for v in (0.1, -0.7, 0.3, 0.64))
    qb = tuple(f(v) for v in (-0.5, 0.2, 0.9, -0.1))
    print('// multiply', [hx(v) for v in qmul(qa, qb)])
    print('// normalize qa', [hx(v) for v in qnormalize(qa)])
    va = tuple(f(v) for v in (3.0, -4.0, 12.5))
    print('// normalize va', [hx(v) for v in vnormalize(va)])
    print('// rotate qa va', [hx(v) for v in rotate(qa, va)])
    nqa = qnormalize(qa)
    print('// fromRotation nqa', [hx(v) for v in from_rotation(nqa)])
    ma = from_rotation(nqa)
    ma[12], ma[13], ma[14] = f(1.5), f(-2.25), f(7.0)
    mb = [f(0.5 * i - 3.3) for i in range(16)]
    print('// multiply ma mb', [hx(v) for v in mmul(ma, mb)])
    print('// yaw pitch nqa', hx(yaw(qa)), hx(pitch(qa)))


if __name__ == "__main__":
    main()
