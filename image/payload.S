@ The carried kernel: one XZ stream followed directly by its unpacked size
@ as a little-endian word.  PAYLOAD_FILE is made by tools/make_payload.py.
        .arch   armv4
        .section .payload, "a", %progbits
        .incbin PAYLOAD_FILE
