// Run modes of the entry function.
