// The file server the asset server answers like: Go's net/http FileServer
// behind a ServeMux whose one pattern is "/", over the files under the
// folder given as the only argument, held in memory without modification
// times (as the embedded tree has none). Prints its address on one line,
// then serves until killed. Standard library only.
package main

import (
	"fmt"
	"io/fs"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"testing/fstest"
)

func main() {
	root := os.Args[1]
	tree := fstest.MapFS{}
	err := filepath.WalkDir(root, func(path string, entry fs.DirEntry, err error) error {
		if err != nil || !entry.Type().IsRegular() {
			return err
		}
		data, err := os.ReadFile(path)
		if err != nil {
			return err
		}
		name, _ := filepath.Rel(root, path)
		tree[filepath.ToSlash(name)] = &fstest.MapFile{Data: data}
		return nil
	})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	mux := http.NewServeMux()
	mux.Handle("/", http.FileServer(http.FS(tree)))
	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(listener.Addr().String())
	http.Serve(listener, mux)
}
