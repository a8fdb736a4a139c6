"""What the X display shows, read straight from the server (libX11 through
ctypes, nothing to install): a grab of the root window, a cheap fingerprint
of it, how many colours a sample of it holds, and a PNG of it to look at."""
import ctypes
import ctypes.util
import os
import struct
import zlib

ZPIXMAP = 2
ALL_PLANES = 0xFFFFFFFF


class _Funcs(ctypes.Structure):
    _fields_ = [(name, ctypes.c_void_p) for name in
                ("create_image", "destroy_image", "get_pixel", "put_pixel", "sub_image", "add_pixel")]


class _XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
        ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
        ("obdata", ctypes.c_void_p), ("f", _Funcs),
    ]


_DESTROY = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_XImage))


class Screen:
    def __init__(self):
        self.x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.display = self.x.XOpenDisplay(os.environ.get("DISPLAY", "").encode())
        if not self.display:
            raise SystemExit("no X display: run this under scripts/gui-session")
        self.root = self.x.XDefaultRootWindow(self.display)
        self.x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.width = self.x.XDisplayWidth(self.display, 0)
        self.height = self.x.XDisplayHeight(self.display, 0)

    def grab(self, x=0, y=0, width=None, height=None):
        """A part of the screen (all of it by default) as (width, height,
        bytes of 32-bit BGRX pixels)."""
        width = min(width or self.width, self.width - x)
        height = min(height or self.height, self.height - y)
        img = self.x.XGetImage(self.display, self.root, x, y, width, height, ALL_PLANES, ZPIXMAP)
        if not img:
            raise RuntimeError("XGetImage failed")
        i = img.contents
        if i.bits_per_pixel != 32:
            raise RuntimeError(f"{i.bits_per_pixel} bits a pixel: expected 32")
        data = ctypes.string_at(i.data, i.bytes_per_line * i.height)
        w, h, stride = i.width, i.height, i.bytes_per_line
        _DESTROY(i.f.destroy_image)(img)
        if stride != w * 4:
            data = b"".join(data[r * stride:r * stride + w * 4] for r in range(h))
        return w, h, data


def colours(data, step=7):
    """How many different colours a sample of every `step`-th pixel holds:
    an empty or uniform window has a handful, drawn text and pictures many."""
    pixels = memoryview(data).cast("I")
    return len({p & 0xFFFFFF for p in pixels[::step]})


def save_png(path, grab):
    w, h, data = grab
    rows = []
    for r in range(h):
        row = data[r * w * 4:(r + 1) * w * 4]
        rgb = bytearray(w * 3)
        rgb[0::3] = row[2::4]
        rgb[1::3] = row[1::4]
        rgb[2::3] = row[0::4]
        rows.append(b"\0" + bytes(rgb))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(b"".join(rows), 3)) + chunk(b"IEND", b""))


def colours_in(grab, x0, y0, x1, y1, step=3):
    """colours() of the rectangle [x0, x1) × [y0, y1) of a grab."""
    w, _, data = grab
    pixels = memoryview(data).cast("I")
    seen = set()
    for y in range(y0, y1, step):
        seen.update(p & 0xFFFFFF for p in pixels[y * w + x0:y * w + x1:step])
    return len(seen)
