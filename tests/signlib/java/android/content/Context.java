package android.content;

import android.content.res.AssetManager;

/** Test double of the Android context: only what the kit uses to reach its assets. */
public class Context {
    private final AssetManager mAssets;

    public Context(String assetDir) {
        mAssets = new AssetManager(assetDir);
    }

    public AssetManager getAssets() {
        return mAssets;
    }
}
