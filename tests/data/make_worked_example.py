#!/usr/bin/env python3
"""Writes worked_example.qvm, the reference model file of the format tests.

The bytes are assembled field by field from the documented layout, not by the
library, so that the file checks the library's writer and reader
independently. Run from this folder: python3 make_worked_example.py
"""
import struct


def u8(v): return struct.pack('<B', v)
def u32(v): return struct.pack('<I', v)
def u64(v): return struct.pack('<Q', v)
def i32(v): return struct.pack('<i', v)
def f32(v): return struct.pack('<f', v)
def string(s): return u64(len(s)) + s.encode()
def int_list(values): return u64(len(values)) + b''.join(i32(v) for v in values)
def byte_list(b): return u64(len(b)) + bytes(b)


def device_tensor(device, shape, data_type, tag, scale, raw, reserved, offset):
    return (u8(device) + int_list(shape) + u8(data_type) + byte_list(tag.encode()) +
            f32(scale) + i32(raw) + i32(reserved) + i32(offset))


GNA_IMAGE = bytes((3 * i + 1) & 0xFF for i in range(128))
DNNL_IMAGE = bytes((255 - i) & 0xFF for i in range(256))

graph = (u32(0x40000000) + u8(1) + string('net') + string('GNA_SW') + u32(128) + u32(256) +
         u64(1) +
         u8(1) + string('in') +
         device_tensor(1, [1, 4, 1, 8], 2, 'ntfc', 2048.0, 64, 64, 0) +
         device_tensor(2, [1, 4, 1, 8], 1, 'ntfc', 2048.0, 128, 128, 0) +
         u8(3) +
         u64(1) +
         u32(0x80000001) + string('quorvex::graph::Conv1D') + u8(1) + string('conv0') + i32(0) +
         string('in') + string('out') + string('w') + string('b') + string('') +
         i32(1) + int_list([2, 0]) +
         u8(0) + b''.join(f32(0.0) for _ in range(8)) + u32(0))
data = graph + byte_list(GNA_IMAGE) + byte_list(DNNL_IMAGE)

# Offsets of the documented example.
assert len(graph) == 330
assert data[174:178] == bytes.fromhex('01000080') and data[186:208] == b'quorvex::graph::Conv1D'
assert data[466:474] == u64(256) and len(data) == 730

with open('worked_example.qvm', 'wb') as out:
    out.write(data)
