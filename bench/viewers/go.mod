module vandrel.invalid/bench/viewers

go 1.22
