package android.content.res;

/**
 * Test double of the Android asset manager: the assets are the files of one
 * directory. The native stand-in of AAssetManager_fromJava reads the field
 * mAssetDir; a null directory means an asset manager without assets.
 */
public final class AssetManager {
    private final String mAssetDir;

    public AssetManager(String assetDir) {
        mAssetDir = assetDir;
    }

    public String getAssetDir() {
        return mAssetDir;
    }
}
