// The book page's script, hosted by the reader view in an inner frame.
