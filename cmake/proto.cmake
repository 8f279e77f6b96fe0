# Protocol-buffer and gRPC code generation rules (filled in with the first schema).
