"""Decoding checks of the aggregator sink against hand-made bytes."""

import importlib.util
import os
import struct
import unittest

_spec = importlib.util.spec_from_file_location(
    "aggrsink", os.path.join(os.path.dirname(__file__), "aggrsink", "__main__.py"))
aggrsink = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(aggrsink)


class DecodeTest(unittest.TestCase):
    def test_binary_example_frame(self):
        frame = bytes.fromhex("001b00010000000000000007000002583ff00000000000006701" "78")
        obs, rest = aggrsink.decode_frames(frame)
        self.assertEqual(rest, b"")
        self.assertEqual(obs, [{"enc": "binary", "host": 7, "ts": 600, "name": "x",
                                "value": 1.0, "type": "g"}])

    def test_partial_frame_waits_for_more(self):
        frame = bytes.fromhex("001b00010000000000000007000002583ff0000000000000670178")
        obs, rest = aggrsink.decode_frames(frame + frame[:5])
        self.assertEqual(len(obs), 1)
        self.assertEqual(rest, frame[:5])

    def test_corrupt_frame_is_an_error(self):
        bad = struct.pack(">HHQI", 17, 1, 0, 0) + b"\x00"
        with self.assertRaises(ValueError):
            aggrsink.decode_frames(bad)

    def test_plain_lines(self):
        obs = aggrsink.decode_plain(b"7 mssql.waiting_tasks.count 12 d\nt.x 1.5us t\n")
        self.assertEqual(obs[0]["host"], 7)
        self.assertEqual(obs[0]["value"], 12.0)
        self.assertEqual(obs[1]["host"], 0)
        self.assertEqual(obs[1]["value"], 1500.0)
        with self.assertRaises(ValueError):
            aggrsink.decode_plain(b"onlyoneword\n")


if __name__ == "__main__":
    unittest.main()
